function result = tarvex_test_read_result(file)
%TARVEX_TEST_READ_RESULT  Parse the runner's result file (tests/host/result_file.h).
%   result.ok; on success result.outputs{k} with fields dims and bytes (the
%   raw little-endian doubles of the real part, uint8 row); on an error
%   result.id and result.message.
fid = fopen(file, 'r', 'ieee-le');
if fid < 0
    error('cannot read %s', file);
end
cleanup = onCleanup(@() fclose(fid));
expectLine(fid, 'tarvex-result 1');
status = fgetl(fid);
result = struct('ok', false, 'outputs', {{}}, 'id', '', 'message', '');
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
        words = strsplit(header, ' ');
        if numel(words) < 4 || ~strcmp(words{1}, 'array') || ~strcmp(words{2}, 'double')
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
            error('%s: truncated data of output %d', file, k);
        end
        result.outputs{k} = struct('dims', dims, 'bytes', bytes);
    end
end
expectLine(fid, 'end');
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
