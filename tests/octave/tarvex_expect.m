function failures = tarvex_expect(failures, condition, varargin)
%TARVEX_EXPECT  Record a failed check: prints it and appends it to failures.
%   failures = tarvex_expect(failures, condition, format, ...) passes when
%   condition is a non-empty array of true values.
if (islogical(condition) || isnumeric(condition)) && ~isempty(condition) && all(condition(:))
    return;
end
message = sprintf(varargin{:});
fprintf(2, 'FAIL: %s\n', message);
failures{end + 1} = message;
end
