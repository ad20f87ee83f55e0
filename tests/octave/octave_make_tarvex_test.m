function failures = octave_make_tarvex_test()
% make_tarvex in Octave: builds Tarvex.mex with mkoctfile into an output
% folder, and that module gives the same bytes (and the same errors) as the
% module of the CMake build; a missing Boost folder and an unknown library
% folder are reported. The build names its folders in the struct form.
failures = {};
workDir = getenv('TARVEX_WORK_DIR');
if isempty(workDir)
    workDir = tempname();
end
outDir = fullfile(workDir, 'make_tarvex_out');
if exist(outDir, 'dir')
    confirm_recursive_rmdir(false, 'local');
    rmdir(outDir, 's');
end

c = tarvex_test_case(3, 3, 6, 71, 'general');
calls = {c.args, [c.args, {'Method', 'adjoint', 'Threads', 2}]};
bad = c.args;
bad{7} = 0;
expected = cell(size(calls));
for k = 1:numel(calls)
    [g, f] = Tarvex(calls{k}{:});
    expected{k} = {g, f};
end
expectedError = errorOf(bad);

badFolders = {{'/nonexistent-boost-folder'}, 'Tarvex:noBoost'; ...
              {struct('boost', '/nonexistent-boost-folder')}, 'Tarvex:noBoost'; ...
              {struct('boost', '', 'blas', '/usr/include')}, 'Tarvex:badFolders'; ...
              {42}, 'Tarvex:badFolders'};
for k = 1:size(badFolders, 1)
    [folders, id] = badFolders{k, :};
    try
        make_tarvex(folders{:}, outDir);
        failures = tarvex_expect(failures, false, 'make_tarvex accepted bad folders (case %d)', k);
    catch err
        failures = tarvex_expect(failures, strcmp(err.identifier, id), ...
                                 'bad folders (case %d) raised %s, expected %s: %s', k, err.identifier, id, err.message);
    end
end

built = make_tarvex(struct('boost', '/usr/include', 'eigen', '', 'lbfgspp', []), outDir);
module = fullfile(outDir, 'Tarvex.mex');
failures = tarvex_expect(failures, strcmp(built, module) && exist(module, 'file') == 3, ...
                         'make_tarvex returned %s; %s is not a module', built, module);
clear Tarvex
addpath(outDir);
failures = tarvex_expect(failures, strcmp(which('Tarvex'), module), 'Tarvex resolves to %s', which('Tarvex'));
for k = 1:numel(calls)
    [g, f] = Tarvex(calls{k}{:});
    failures = tarvex_expect(failures, tarvex_test_bits(g, expected{k}{1}) && tarvex_test_bits(f, expected{k}{2}), ...
                             'call %d: the module built by make_tarvex gives other bits than the CMake build', k);
end
builtError = errorOf(bad);
failures = tarvex_expect(failures, isequal(builtError, expectedError), ...
                         'the module built by make_tarvex raises [%s] %s, the CMake build [%s] %s', ...
                         builtError{:}, expectedError{:});
clear Tarvex
rmpath(outDir);
end

function idAndMessage = errorOf(args)
try
    Tarvex(args{:});
    idAndMessage = {'', 'no error'};
catch err
    idAndMessage = {err.identifier, err.message};
end
end
