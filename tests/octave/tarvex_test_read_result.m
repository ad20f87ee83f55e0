function result = tarvex_test_read_result(file)
%TARVEX_TEST_READ_RESULT  Parse the runner's result file (tests/host/result_file.h).
%   result.ok; on success result.outputs{k} with fields class, dims and bytes
%   (the raw little-endian doubles of the real part, uint8 row) and, for a
%   struct, names and values (its fields' names and their outputs in this
%   same form); on an error result.id and result.message; result.warnings
%   the warnings raised (struct array of id and message, in order).
fid = fopen(file, 'r', 'ieee-le');
if fid < 0
    error('cannot read %s', file);
end
cleanup = onCleanup(@() fclose(fid));
expectLine(fid, 'tarvex-result 1');
status = fgetl(fid);
result = struct('ok', false, 'outputs', {{}}, 'id', '', 'message', '', ...
                'warnings', struct('id', {}, 'message', {}));
if strcmp(status, 'error')
    result.id = readText(fid, 'id');
    result.message = readText(fid, 'message');
else
    slots = sscanf(status, 'ok %d');
    if isempty(slots)
        error('%s: bad status line "%s"', file, status);
    end
    result.ok = true;
    for k = 1:slots
        header = fgetl(fid);
        if strcmp(header, 'none')
            result.outputs{k} = [];
            continue;
        end
        result.outputs{k} = readArray(fid, header, file);
    end
end
line = fgetl(fid);
if ischar(line) && strncmp(line, 'warnings ', 9)
    for k = 1:sscanf(line, 'warnings %d')
        result.warnings(end + 1) = struct('id', readText(fid, 'id'), 'message', readText(fid, 'message'));
    end
    line = fgetl(fid);
end
if ~ischar(line) || ~strcmp(line, 'end')
    error('result file: expected "end", read "%s"', num2str(line));
end
end

function expectLine(fid, text)
line = fgetl(fid);
if ~ischar(line) || ~strcmp(line, text)
    error('result file: expected "%s", read "%s"', text, num2str(line));
end
end

function text = readText(fid, label)
header = fgetl(fid);
n = sscanf(header, [label ' %d']);
if isempty(n)
    error('result file: bad %s line "%s"', label, header);
end
text = char(fread(fid, [1, n], 'uint8=>uint8'));
fread(fid, 1, 'uint8');  % the '\n' after the text
end

% One array after its "array ..." line, with the fields of a struct.
function value = readArray(fid, header, file)
words = strsplit(header, ' ');
if numel(words) < 4 || ~strcmp(words{1}, 'array')
    error('%s: bad array line "%s"', file, header);
end
nd = str2double(words{3});
dims = str2double(words(4:3 + nd));
if ~strcmp(words{4 + nd}, 'real') || ~strcmp(words{5 + nd}, 'full')
    error('%s: unexpected storage in "%s"', file, header);
end
count = str2double(words{6 + nd});
bytes = fread(fid, [1, 8 * count], 'uint8=>uint8');
if numel(bytes) ~= 8 * count || fread(fid, 1, 'uint8') ~= 10
    error('%s: truncated data of "%s"', file, header);
end
value = struct('class', words{2}, 'dims', dims, 'bytes', bytes, 'names', {{}}, 'values', {{}});
if strcmp(words{2}, 'struct')
    position = ftell(fid);
    line = fgetl(fid);
    if ~strncmp(line, 'fields ', 7)
        fseek(fid, position, 'bof');
        return;
    end
    names = strsplit(line, ' ');
    value.names = names(3:end);
    for f = 1:prod(dims) * numel(value.names)
        fieldHeader = fgetl(fid);
        if strcmp(fieldHeader, 'none')
            value.values{f} = [];
        else
            value.values{f} = readArray(fid, fieldHeader, file);
        end
    end
end
end
