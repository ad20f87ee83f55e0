function tarvex_run_test(name)
%TARVEX_RUN_TEST  Run one Octave test of Tarvex and exit with its status.
%   Puts the module directory (TARVEX_MODULE_DIR) in front of the path, with
%   the matlab folder (TARVEX_MATLAB_DIR, for make_tarvex and the demo)
%   behind it, checks that Tarvex resolves to the module just built, then
%   calls the test function `name`, which returns a cell array of failures.
%   Exit status 0 when it returns none, 1 otherwise or on any error.
status = 1;
try
    moduleDir = requiredDir('TARVEX_MODULE_DIR');
    addpath(requiredDir('TARVEX_MATLAB_DIR'));
    addpath(moduleDir);
    module = fullfile(moduleDir, 'Tarvex.mex');
    if ~strcmp(which('Tarvex'), module)
        error('Tarvex resolves to "%s", not to the module built at %s.', which('Tarvex'), module);
    end
    fprintf('%s: Octave %s, module %s\n', name, OCTAVE_VERSION, module);
    failures = feval(name);
    if isempty(failures)
        fprintf('%s: passed\n', name);
        status = 0;
    else
        fprintf(2, '%s: %d check(s) failed\n', name, numel(failures));
    end
catch err
    fprintf(2, '%s: error: %s\n', name, err.message);
    for k = 1:numel(err.stack)
        fprintf(2, '  at %s line %d\n', err.stack(k).name, err.stack(k).line);
    end
end
exit(status);
end

function dir = requiredDir(variable)
dir = getenv(variable);
if isempty(dir) || ~exist(dir, 'dir')
    error('%s must name an existing directory (got "%s").', variable, dir);
end
end
