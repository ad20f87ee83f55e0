function tarvex_test_write_case(file, name, nlhs, args)
%TARVEX_TEST_WRITE_CASE  Write one call as a case file of the stand-in host's
%   runner (tests/host/call_case.h): each double or char input with its exact
%   dimensions and the 16-hex-digit IEEE-754 bits of every element.
fid = fopen(file, 'w');
if fid < 0
    error('cannot write %s', file);
end
fprintf(fid, 'tarvex-case 1\nname %s\nnlhs %d\nexpect ok\ninputs %d\n', name, nlhs, numel(args));
for k = 1:numel(args)
    x = args{k};
    if ischar(x)
        className = 'char';
    elseif isa(x, 'double') && isreal(x) && ~issparse(x)
        className = 'double';
    else
        fclose(fid);
        error('input %d: only real full double and char inputs are written', k);
    end
    fprintf(fid, 'array %s %d%s real full\n', className, ndims(x), sprintf(' %d', size(x)));
    values = double(x(:));
    hex = num2hex(values);
    fprintf(fid, 'real%s\n', reshape([repmat(' ', numel(values), 1), hex].', 1, []));
end
fprintf(fid, 'end\n');
fclose(fid);
end
