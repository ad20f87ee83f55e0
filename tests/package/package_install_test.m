% Installs the Octave package out/tarvex-<version>.tar.gz into a temporary
% package prefix and runs what a user runs after installing: help, the tests
% of every function (`test NAME`), the demo (`demo tarvex_demo`). Then checks
% that the package's module names no RPATH or RUNPATH and gives the bits of
% the CMake build's Tarvex.mex, and that `pkg uninstall` removes it. Run by
% run_octave.cmake in a fresh process; every failure is an error.
%   TARVEX_PACKAGE     the package file
%   TARVEX_SOURCE_DIR  the checkout (read for the list of .m files and
%                      tests/host/search_path.cmake; never on the path)
%   TARVEX_MODULE_DIR  the folder of the CMake build's Tarvex.mex
%   TARVEX_CMAKE, TARVEX_READELF  the programs that check the module's search path
1;

function expect(condition, varargin)
if ~condition
    error('tarvex:packageTest', varargin{:});
end
end

% The bytes of every double of a value: arrays, and structs field by field.
function b = bitsOf(value)
if isstruct(value)
    b = zeros(0, 1, 'uint64');
    names = fieldnames(value);
    for k = 1:numel(names)
        b = [b; bitsOf(value.(names{k}))];
    end
elseif isfloat(value)
    b = typecast(double(value(:)), 'uint64');
else
    b = zeros(0, 1, 'uint64');
end
end

% The outputs of the module's functions on one small case: Tarvex with each
% method, the moments, the summed objective, the fit, the noise, the Hessian
% and the joint fit.
function results = moduleResults(c)
methods = {'exact', 'reference', 'adjoint'};
results = struct('name', {}, 'bits', {});
for m = 1:numel(methods)
    [g, f] = Tarvex(c.xtp1, c.xt, c.A, c.posMeanE, c.posCovE, c.dim, c.numLag, c.Lambda, 'Method', methods{m});
    results(end + 1) = struct('name', ['Tarvex ''' methods{m} ''''], 'bits', [bitsOf(g); bitsOf(f)]);
end
M = tarvex_moments(c.xtp1, c.xt, c.posMeanE, c.posCovE, c.dim, c.numLag);
[f, g] = tarvex_objective(M, c.A, c.Lambda);
[A, info] = tarvex_fit(M, c.A, c.Lambda);
results(end + 1) = struct('name', 'tarvex_moments', 'bits', bitsOf(M));
results(end + 1) = struct('name', 'tarvex_objective', 'bits', [bitsOf(f); bitsOf(g)]);
results(end + 1) = struct('name', 'tarvex_fit', 'bits', [bitsOf(A); bitsOf(info)]);
Lambda = tarvex_noise(M, c.A, 'Form', 'full');
H = tarvex_hessian(M, c.A, Lambda, 'InvLambda', 'inverse', 'Threads', 2);
[Aj, infoj] = tarvex_fit(M, c.A, Lambda, 'Noise', 'full', 'MaxIterations', 20);
results(end + 1) = struct('name', 'tarvex_noise', 'bits', bitsOf(Lambda));
results(end + 1) = struct('name', 'tarvex_hessian', 'bits', bitsOf(H));
results(end + 1) = struct('name', 'tarvex_fit with Noise', 'bits', [bitsOf(Aj); bitsOf(infoj)]);
end

function yes = isBelow(file, folder)
yes = strncmp(file, [folder filesep], numel(folder) + 1);
end

sourceDir = getenv('TARVEX_SOURCE_DIR');
work = pwd();
prefix = fullfile(work, 'packages');
pkg('prefix', prefix, prefix);
pkg('local_list', fullfile(work, 'octave_packages'));
pkg('install', getenv('TARVEX_PACKAGE'));
pkg('load', 'tarvex');

entries = strsplit(path(), pathsep());
expect(~any(strncmp(entries, sourceDir, numel(sourceDir))), 'the checkout is on the path:\n%s', path());

% Every .m file of matlab/ that users call is a function of the package, with help.
listing = dir(fullfile(sourceDir, 'matlab', '*.m'));
functions = setdiff(regexprep({listing.name}, '\.m$', ''), {'make_tarvex'});
desc = pkg('describe', 'tarvex');
expect(isequal(sort(desc{1}.provides{1}.functions), sort(functions)), ...
       'INDEX names %s, matlab/ holds %s', strjoin(desc{1}.provides{1}.functions, ' '), strjoin(functions, ' '));
for k = 1:numel(functions)
    name = functions{k};
    file = which(name);
    expect(isBelow(file, prefix), '%s resolves to %s, not to the package in %s', name, file, prefix);
    text = help(name);   % an error when the function has no help
    expect(~isempty(regexpi(text, ['^\s*' name '\s+\S'], 'once')), ...
           'help %s does not begin with an H1 line naming it: %s', name, text);
end
moduleFile = which('Tarvex');
expect(~isempty(regexp(moduleFile, '\.mex$', 'once')), 'Tarvex resolves to %s, not to the module', moduleFile);
[status, output] = system(sprintf('"%s" "-DREADELF=%s" "-DMODULES=%s" -P "%s" 2>&1', getenv('TARVEX_CMAKE'), ...
                                  getenv('TARVEX_READELF'), moduleFile, ...
                                  fullfile(sourceDir, 'tests', 'host', 'search_path.cmake')));
expect(status == 0, 'the module pkg install built: %s', output);
moduleVersion = Tarvex('version');
expect(strcmp(moduleVersion, desc{1}.version), 'Tarvex(''version'') is %s, DESCRIPTION says %s', moduleVersion, desc{1}.version);
expect(~isempty(strfind(help('Tarvex'), ['Tarvex ' moduleVersion ';'])), 'help Tarvex does not name version %s', moduleVersion);

% The tests of every function; Tarvex has some.
for k = 1:numel(functions)
    [passed, total] = test(functions{k}, 'quiet', stdout);
    expect(passed == total, 'test %s: %d of %d passed', functions{k}, passed, total);
    expect(~strcmp(functions{k}, 'Tarvex') || total >= 3, 'test Tarvex ran only %d tests', total);
end

% The demo: `demo` reports a failing block instead of raising its error.
[~, demoStarts] = test('tarvex_demo', 'grabdemo');
expect(numel(demoStarts) >= 2, 'tarvex_demo has no %%!demo block');
demoOutput = evalc('demo(''tarvex_demo'')');
disp(demoOutput);
expect(isempty(regexp(demoOutput, 'example \d+: failed', 'once')), 'demo tarvex_demo failed');
close all;

% The package's module and the CMake build's give the same bits.
dim = 4; numLag = 3; T = 7; dimE = dim * numLag;
c = struct('dim', dim, 'numLag', numLag, 'xt', reshape(sin(1:dim*T), dim, T), ...
           'xtp1', reshape(cos(1:dim*T), dim, T), 'A', reshape(cos(0.7 * (1:dim^2)), dim, dim) / dim, ...
           'posMeanE', reshape(sin(0.3 * (1:dimE*T)), dimE, T), ...
           'posCovE', repmat(eye(dimE), [1 1 T]) + 0.01 * reshape(sin(1:dimE^2*T), dimE, dimE, T), ...
           'Lambda', diag(1:dim) + 0.1);
fromPackage = moduleResults(c);
pkg('unload', 'tarvex');
moduleDir = getenv('TARVEX_MODULE_DIR');
addpath(moduleDir);
clear('Tarvex');
expect(isBelow(which('Tarvex'), moduleDir), 'after pkg unload Tarvex is %s', which('Tarvex'));
fromBuild = moduleResults(c);
for k = 1:numel(fromPackage)
    a = fromPackage(k).bits;
    b = fromBuild(k).bits;
    expect(~isempty(a) && isequal(a, b), '%s: the package''s module and %s differ in %d of %d values', ...
           fromPackage(k).name, fullfile(moduleDir, 'Tarvex.mex'), sum(a ~= b), numel(a));
end
rmpath(moduleDir);
clear('Tarvex');

pkg('uninstall', 'tarvex');
installed = cellfun(@(d) d.name, pkg('list'), 'UniformOutput', false);
expect(~any(strcmp(installed, 'tarvex')), 'tarvex is still listed after pkg uninstall');
expect(~exist(fullfile(prefix, ['tarvex-' moduleVersion]), 'dir'), 'pkg uninstall left %s', fullfile(prefix, ['tarvex-' moduleVersion]));
printf('package_install_test: tarvex %s installed, %d functions tested, demo run, same bits as %s\n', ...
       moduleVersion, numel(functions), moduleDir);
