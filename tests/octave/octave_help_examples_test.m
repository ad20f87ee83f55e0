function failures = octave_help_examples_test()
% Every example of the M-step functions' help runs when pasted: the lines
% indented under "Example:" in each .m file of the matlab folder run in a
% fresh workspace, without an error and without a warning.
failures = {};
matlabDir = getenv('TARVEX_MATLAB_DIR');
names = {'tarvex_moments', 'tarvex_objective', 'tarvex_fit', 'tarvex_noise', 'tarvex_hessian'};
for k = 1:numel(names)
    lines = strsplit(fileread(fullfile(matlabDir, [names{k} '.m'])), "\n");
    first = find(strcmp(strtrim(lines), '%   Example:'), 1);
    failures = tarvex_expect(failures, ~isempty(first), '%s: the help has no Example: section', names{k});
    if isempty(first)
        continue;
    end
    count = find(~strncmp(lines(first + 1:end), '%     ', 6), 1) - 1;
    example = strjoin(cellfun(@(s) s(2:end), lines(first + 1:first + count), 'UniformOutput', false), "\n");
    [ok, message, warned] = runPasted(example);
    failures = tarvex_expect(failures, ok, '%s: the example fails: %s\n%s', names{k}, message, example);
    failures = tarvex_expect(failures, isempty(warned), '%s: the example warns %s', names{k}, warned);
end
end

% Runs text as pasted at the prompt, in a workspace of its own.
function [ok, message, warned] = runPasted(text)
ok = true;
message = '';
lastwarn('');
try
    evalc(text);
catch err
    ok = false;
    message = err.message;
end
[~, warned] = lastwarn();
end
