function failures = octave_help_test()
% `help Tarvex` beside the module prints the help text of matlab/Tarvex.m:
% the H1 line, the calling forms and every error identifier; its example
% runs; the copy in the module directory is current; and Tarvex.m alone (no
% module) raises Tarvex:notBuilt.
failures = {};
h1 = 'TARVEX  Gradient of a lag-K linear model''s objective with respect to A, per time step.';
printed = evalc('help Tarvex');
lines = strtrim(strsplit(printed, "\n"));
failures = tarvex_expect(failures, any(strcmp(lines, h1)), '`help Tarvex` does not print the H1 line; it printed:\n%s', printed);
for form = {'gradA = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda)', ...
            '[gradA, f] = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda)', '''Method''', '''Threads''', ...
            '''Sum''', 'E[e*e''] = Cov[e] + posMeanE(:,t)*posMeanE(:,t)''', 'tarvex_fit'}
    failures = tarvex_expect(failures, ~isempty(strfind(printed, form{1})), 'the help does not show %s', form{1});
end
for id = {'Tarvex:nrhs', 'Tarvex:nlhs', 'Tarvex:notRealDouble', 'Tarvex:badSize', 'Tarvex:badLag', ...
          'k must be larger than 2.', 'Tarvex:tooLarge', 'Tarvex:tooSmall', 'Tarvex:badOption', ...
          'Tarvex:outOfMemory', 'Tarvex:interrupted', 'Tarvex:internal', 'Tarvex:notBuilt', 'Tarvex:badShape', ...
          'Tarvex:unknownFunction'}
    failures = tarvex_expect(failures, ~isempty(strfind(printed, id{1})), 'the help does not list %s', id{1});
end

moduleDir = getenv('TARVEX_MODULE_DIR');
source = fullfile(getenv('TARVEX_MATLAB_DIR'), 'Tarvex.m');
failures = tarvex_expect(failures, strcmp(fileread(fullfile(moduleDir, 'Tarvex.m')), fileread(source)), ...
                         '%s is not a copy of %s', fullfile(moduleDir, 'Tarvex.m'), source);

% The other functions' help, reachable with only the module directory on the
% path: each .m file of matlab/ but make_tarvex.m has a current copy there.
matlabDir = getenv('TARVEX_MATLAB_DIR');
rmpath(matlabDir);
helps = {{'tarvex_moments', {'''Centered''', '''Threads''', 'xtp1_posMeanE', 'tarvex_moments_add', 'Tarvex:badShape', ...
                             '''StepWeights''', '''SkipNonFinite''', 'Tarvex:notSecondMoment', ...
                             'Tarvex:negativeVariance', 'x(:, 1:T+1) as xtp1', 'state after xt(:,t)'}}, ...
         {'tarvex_moments_add', {'Tarvex:momentsMismatch', 'Tarvex:badMoments', 'for k = 1:numel(files)'}}, ...
         {'tarvex_objective', {'[f, g] = tarvex_objective(M, A, Lambda)', 'Accuracy', 'E[e*e''] = covariance', ...
                               'Tarvex:badMoments', '''InvLambda''', '''reciprocalDiagonal''', '''inverse''', ...
                               '''Threads''', 'Tarvex:badLambda', 'Tarvex:negativeObjective', '1e-8'}}, ...
         {'tarvex_fit', {'''MaxIterations''', '''GradientTolerance''', '''Display''', 'exitReason', 'fHistory', ...
                         'M = tarvex_moments(xtp1, xt, posMeanE, posCovE, dim, numLag);', 'Tarvex:badOption', ...
                         '''InvLambda''', '''Noise''', '''Threads''', 'negLogLikelihood', 'noiseRounds', 'objective', ...
                         'boundActive', 'Tarvex:badLambda', 'Tarvex:negativeObjective', 'Tarvex:noiseFloor', ...
                         'converged', 'noiseFailed', '''Fixed''', '''Ridge''', '''Prior''', '''L1''', ...
                         '''MaxSpectralRadius''', 'OWL-QN', 'Tarvex:infeasibleBound', ...
                         '||g||_F * max(1, ||A||_F) <= G * max(1, |f|)', '1e-10 relative'}}, ...
         {'tarvex_noise', {'Lambda = tarvex_noise(M, A, ''Form'', F, ''Threads'', N)', '''diagonal''', '''full''', ...
                           'Tarvex:noiseFloor', 'Tarvex:noiseFailed', '1e-12', 'symmetric bit for bit'}}, ...
         {'tarvex_hessian', {'H = tarvex_hessian(M, A, Lambda, ''InvLambda'', R, ''Ridge'', r, ''Threads'', N)', ...
                             'sqrt(diag(inv(H)))', 'complete-data information', 'understate', 'Jacobian', ...
                             'Tarvex:badLambda', '''Ridge'''}}, ...
         {'tarvex_chunked', {'''Chunks''', 'Chunks pay off across machines'}}, ...
         {'tarvex_demo', {}}};
for k = 1:numel(helps)
    name = helps{k}{1};
    copy = fullfile(moduleDir, [name '.m']);
    failures = tarvex_expect(failures, strcmp(which(name), copy), '%s resolves to "%s", not to %s', name, which(name), copy);
    original = fullfile(matlabDir, [name '.m']);
    if exist(copy, 'file')
        failures = tarvex_expect(failures, strcmp(fileread(copy), fileread(original)), '%s is not a copy of %s', copy, original);
    end
    text = evalc(sprintf('help %s', name));
    sourceLines = strsplit(fileread(original), "\n");
    h1 = strtrim(sourceLines{2}(2:end));
    failures = tarvex_expect(failures, ~isempty(strfind(text, h1)), '`help %s` does not print its H1 line:\n%s', name, text);
    for part = helps{k}{2}
        failures = tarvex_expect(failures, ~isempty(strfind(text, part{1})), '`help %s` does not show %s', name, part{1});
    end
end
failures = tarvex_expect(failures, ~exist(fullfile(moduleDir, 'make_tarvex.m'), 'file'), ...
                         'make_tarvex.m is copied beside the modules');
addpath(matlabDir, '-end');
% Ctrl-C ends a fit in Tarvex:interrupted: no exit reason says so.
failures = tarvex_expect(failures, isempty(strfind(evalc('help tarvex_fit'), '''interrupted''')), ...
                         '`help tarvex_fit` lists an exit reason ''interrupted''');

% The example: the lines indented under "Example:" in the help comment.
lines = strsplit(fileread(source), "\n");
first = find(strcmp(strtrim(lines), '%   Example:'), 1);
failures = tarvex_expect(failures, ~isempty(first), 'the help has no Example: section');
if ~isempty(first)
    count = find(~strncmp(lines(first + 1:end), '%     ', 6), 1) - 1;
    example = strjoin(cellfun(@(s) s(2:end), lines(first + 1:first + count), 'UniformOutput', false), "\n");
    try
        evalc(example);
        failures = tarvex_expect(failures, isequal(size(gradA), [3 3 4]) && isequal(size(f), [1 4]) && ...
                                 all(isfinite(gradA(:))), 'the example gives gradA %s, f %s', ...
                                 mat2str(size(gradA)), mat2str(size(f)));
    catch err
        failures = tarvex_expect(failures, false, 'the example fails: %s\n%s', err.message, example);
    end
end

% Without a module, Tarvex.m itself runs and says how to build the module.
alone = tempname();
mkdir(alone);
copyfile(source, alone);
addpath(alone);
try
    Tarvex(1);
    failures = tarvex_expect(failures, false, 'Tarvex.m without a module raised no error');
catch err
    failures = tarvex_expect(failures, strcmp(err.identifier, 'Tarvex:notBuilt') && ...
                             ~isempty(strfind(err.message, 'make_tarvex')), ...
                             'Tarvex.m without a module raised %s: %s', err.identifier, err.message);
end
rmpath(alone);
confirm_recursive_rmdir(false, 'local');
rmdir(alone, 's');
end
