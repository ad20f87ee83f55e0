function tarvex_test_write_case(file, name, nlhs, args)
%TARVEX_TEST_WRITE_CASE  Write one call as a case file of the stand-in host's
%   runner (tests/host/call_case.h): each double, logical or char input with
%   its exact dimensions and the 16-hex-digit IEEE-754 bits of every element,
%   and 1 x 1 structs (a moments struct) field by field.
fid = fopen(file, 'w');
if fid < 0
    error('cannot write %s', file);
end
cleanup = onCleanup(@() fclose(fid));
fprintf(fid, 'tarvex-case 1\nname %s\nnlhs %d\nexpect ok\ninputs %d\n', name, nlhs, numel(args));
for k = 1:numel(args)
    writeArray(fid, args{k}, k);
end
fprintf(fid, 'end\n');
end

function writeArray(fid, x, k)
if isstruct(x) && isscalar(x)
    names = fieldnames(x);
    fprintf(fid, 'array struct 2 1 1 real full\nfields %d%s\n', numel(names), sprintf(' %s', names{:}));
    for f = 1:numel(names)
        writeArray(fid, x.(names{f}), k);
    end
    return;
end
if ischar(x)
    className = 'char';
elseif islogical(x) && ~issparse(x)
    className = 'logical';
elseif isa(x, 'double') && isreal(x) && ~issparse(x)
    className = 'double';
else
    error('input %d: only real full double, logical and char inputs and 1 x 1 structs of them are written', k);
end
fprintf(fid, 'array %s %d%s real full\n', className, ndims(x), sprintf(' %d', size(x)));
values = double(x(:));
hex = num2hex(values);
fprintf(fid, 'real%s\n', reshape([repmat(' ', numel(values), 1), hex].', 1, []));
end
