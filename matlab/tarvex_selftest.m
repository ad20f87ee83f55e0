function varargout = tarvex_selftest()
%TARVEX_SELFTEST  Check that the Tarvex module on the path works on this machine.
%   tarvex_selftest
%   ok = tarvex_selftest
%   [ok, report] = tarvex_selftest
%
%   Makes a few small calls of the Tarvex module found on the path (a second
%   or so) and checks:
%     version    Tarvex('version') is a version 1.2.3, and the one of the
%                release folder when this file is in a folder tarvex-<version>;
%     gradient   gradA against central finite differences of the module's f;
%     objective  f against the formula of `help Tarvex`, evaluated here;
%     methods    'exact' and 'reference' return the same bytes;
%     threads    1 and 4 threads return the same bytes ('exact', 'adjoint');
%     adjoint    'adjoint' equals 'exact' up to rounding (1e-10 relative);
%     errors     an unknown option ends in the error Tarvex:badOption.
%
%   Prints "tarvex_selftest: all N checks passed", or else a report to paste
%   into a bug report: the version, the module file, mexext, computer, the
%   operating system, the MATLAB or Octave version and every failed check with
%   its numbers. ok is true when every check passed; report is the text
%   printed.
%
%   When the path holds no module for this host (Octave in the folder of the
%   MATLAB release, say), it runs no check and says so in one line: which
%   modules the folder holds and how to install Tarvex for this host; ok is
%   then false.
%
%   See also TARVEX.

missing = missingModuleText();
if ~isempty(missing)
    report = sprintf('tarvex_selftest: %s\n', missing);
    fprintf('%s', report);
    if nargout > 0
        varargout{1} = false;
    end
    if nargout > 1
        varargout{2} = report;
    end
    return;
end

c = smallCase();
checks = {
    'version',   @() checkVersion()
    'gradient',  @() checkGradient(c)
    'objective', @() checkObjective(c)
    'methods',   @() checkSameBytes(c, {'Method', 'exact'}, {'Method', 'reference'})
    'threads',   @() checkThreads(c)
    'adjoint',   @() checkAdjoint(c)
    'errors',    @() checkError(c)
    };
n = size(checks, 1);
passed = false(1, n);
details = cell(1, n);
for k = 1:n
    try
        check = checks{k, 2};
        [passed(k), details{k}] = check();
    catch err
        passed(k) = false;
        details{k} = sprintf('error %s: %s', err.identifier, err.message);
    end
end

if all(passed)
    report = sprintf('tarvex_selftest: all %d checks passed\n', n);
else
    report = [sprintf(['tarvex_selftest: %d of %d checks FAILED. Please paste the lines from ' ...
                       '"---- tarvex_selftest" to "---- end" into a bug report.\n'], sum(~passed), n), ...
              '---- tarvex_selftest report ----', sprintf('\n'), environmentText()];
    for k = find(~passed)
        report = [report, sprintf('FAILED %s: %s\n', checks{k, 1}, details{k})]; %#ok<AGROW>
    end
    report = [report, sprintf('passed: %s\n', strjoin(checks(passed, 1)', ', ')), ...
              '---- end of report ----', sprintf('\n')];
end
fprintf('%s', report);
if nargout > 0
    varargout{1} = all(passed);
end
if nargout > 1
    varargout{2} = report;
end
end

% ---- No module for this host ------------------------------------------------

% Empty when a compiled module answers; otherwise what is missing and what to
% do, in one sentence. Only Tarvex.m (the help text) raises Tarvex:notBuilt.
function text = missingModuleText()
text = '';
try
    Tarvex('version');
    return;
catch err
    if ~strcmp(err.identifier, 'Tarvex:notBuilt')
        return;   % a module that fails: the checks report it
    end
end
folder = fileparts(which('Tarvex'));
found = dir(fullfile(folder, 'Tarvex.mex*'));
modules = strjoin(sort({found.name}), ', ');
[~, name, extension] = fileparts(folder);
release = [name extension];   % tarvex-1.2.3: fileparts takes .2.3 for an extension
if isempty(regexp(release, '^tarvex-\d+\.\d+\.\d+$', 'once'))
    release = 'tarvex-<version>';
end
inOctave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
if inOctave
    install = sprintf(['for Octave, install the Octave package with pkg install %s.tar.gz ' ...
                       '(pkg install -local %s.tar.gz for yourself only), then pkg load tarvex'], release, release);
else
    install = 'build it with make_tarvex in the matlab folder of the sources (see the README)';
end
if isempty(modules)
    text = sprintf('no Tarvex module for this host (mexext %s) is on the path: %s.', mexext, install);
elseif inOctave
    text = sprintf('%s holds the MATLAB modules (%s), which Octave does not load: %s.', folder, modules, install);
else
    text = sprintf('%s holds Tarvex modules for other systems (%s), none for this one (mexext %s): %s.', ...
                   folder, modules, mexext, install);
end
end

% ---- The calls --------------------------------------------------------------

% A lag-2 system of dimension 3 over 5 steps, with a non-diagonal Lambda and
% a covariance that changes from step to step.
function c = smallCase()
c.dim = 3; c.numLag = 2; c.T = 5;
dimE = c.dim * c.numLag;
c.A = [0.5 0.1 0; -0.2 0.4 0.1; 0 0.3 0.2];
c.xt = reshape(sin(1:c.dim * c.T), c.dim, c.T);
c.xtp1 = reshape(cos(1:c.dim * c.T), c.dim, c.T);
c.posMeanE = reshape(sin(0.5 * (1:dimE * c.T)), dimE, c.T);
c.posCovE = zeros(dimE, dimE, c.T);
for t = 1:c.T
    B = reshape(cos((1:dimE^2) + t), dimE, dimE);
    c.posCovE(:, :, t) = 0.1 * (B * B') + eye(dimE);
end
c.Lambda = [2 0.1 0; 0.1 1 0; 0 0 0.5];
end

function [gradA, f] = callTarvex(c, A, options)
[gradA, f] = Tarvex(c.xtp1, c.xt, A, c.posMeanE, c.posCovE, c.dim, c.numLag, c.Lambda, options{:});
end

% ---- The checks: each returns whether it passed and the numbers -----------------

function [passed, detail] = checkVersion()
v = Tarvex('version');
passed = ischar(v) && size(v, 1) == 1 && ~isempty(regexp(v, '^\d+\.\d+\.\d+$', 'once'));
detail = sprintf('Tarvex(''version'') returned %s', describeValue(v));
[~, name, extension] = fileparts(fileparts(mfilename('fullpath')));
folder = [name extension];   % tarvex-1.2.3: fileparts takes .2.3 for an extension
if passed && ~isempty(regexp(folder, '^tarvex-\d+\.\d+\.\d+$', 'once')) && ~strcmp(folder, ['tarvex-' v])
    passed = false;
    detail = sprintf(['the module on the path is version %s, this folder is %s: ' ...
                      'another Tarvex module comes first on the path (which Tarvex)'], v, folder);
end
end

function [passed, detail] = checkGradient(c)
gradA = callTarvex(c, c.A, {});
fd = zeros(size(gradA));
for k = 1:numel(c.A)
    h = 1e-6;
    Ap = c.A; Ap(k) = Ap(k) + h;
    Am = c.A; Am(k) = Am(k) - h;
    [~, fp] = callTarvex(c, Ap, {});
    [~, fm] = callTarvex(c, Am, {});
    [i, j] = ind2sub(size(c.A), k);
    fd(i, j, :) = reshape((fp - fm) / (2 * h), 1, 1, c.T);
end
relDiff = max(abs(gradA(:) - fd(:))) / max(abs(fd(:)));
passed = isequal(size(gradA), [c.dim c.dim c.T]) && relDiff < 1e-6;
detail = sprintf('gradA of size %s, largest difference to central differences %.3g relative (tolerance 1e-6)', ...
                 mat2str(size(gradA)), relDiff);
end

function [passed, detail] = checkObjective(c)
[~, f] = callTarvex(c, c.A, {});
W = c.Lambda;
W(1:c.dim + 1:end) = 1 ./ diag(c.Lambda);
Atilde = zeros(c.dim, c.dim * c.numLag);
P = eye(c.dim);
for k = 1:c.numLag
    Atilde(:, (k - 1) * c.dim + (1:c.dim)) = P;
    P = P * c.A;
end
formula = zeros(1, c.T);
for t = 1:c.T
    res = c.xtp1(:, t) - P * c.xt(:, t);
    formula(t) = 0.5 * (res' * W * res - 2 * res' * W * Atilde * c.posMeanE(:, t) + ...
                        trace(c.posCovE(:, :, t) * (Atilde' * W * Atilde)));
end
relDiff = max(abs(f - formula)) / max(abs(formula));
passed = isequal(size(f), [1 c.T]) && relDiff < 1e-12;
detail = sprintf('f = %s, formula %s, largest difference %.3g relative (tolerance 1e-12)', ...
                 mat2str(f, 6), mat2str(formula, 6), relDiff);
end

function [passed, detail] = checkSameBytes(c, first, second)
a = callTarvex(c, c.A, first);
b = callTarvex(c, c.A, second);
differing = sum(typecast(a(:), 'uint64') ~= typecast(b(:), 'uint64'));
passed = isequal(size(a), size(b)) && differing == 0;
detail = sprintf('%s and %s: %d of %d values differ in their bytes, by at most %.3g', ...
                 describeOptions(first), describeOptions(second), differing, numel(a), max(abs(a(:) - b(:))));
end

function [passed, detail] = checkThreads(c)
[passedExact, detailExact] = checkSameBytes(c, {'Threads', 1}, {'Threads', 4});
[passedAdjoint, detailAdjoint] = checkSameBytes(c, {'Method', 'adjoint', 'Threads', 1}, ...
                                                   {'Method', 'adjoint', 'Threads', 4});
passed = passedExact && passedAdjoint;
detail = [detailExact, '; ', detailAdjoint];
end

function [passed, detail] = checkAdjoint(c)
exact = callTarvex(c, c.A, {});
adjoint = callTarvex(c, c.A, {'Method', 'adjoint'});
relDiff = max(abs(adjoint(:) - exact(:))) / max(abs(exact(:)));
passed = relDiff < 1e-10;
detail = sprintf('''adjoint'' differs from ''exact'' by %.3g relative (tolerance 1e-10)', relDiff);
end

function [passed, detail] = checkError(c)
try
    callTarvex(c, c.A, {'Method', 'fastest'});
    passed = false;
    detail = 'Tarvex(..., ''Method'', ''fastest'') returned without an error';
catch err
    passed = strcmp(err.identifier, 'Tarvex:badOption');
    detail = sprintf('Tarvex(..., ''Method'', ''fastest'') raised "%s": %s (expected Tarvex:badOption)', ...
                     err.identifier, err.message);
end
end

% ---- The report -------------------------------------------------------------------

function text = environmentText()
try
    moduleVersion = Tarvex('version');
catch err
    moduleVersion = sprintf('(Tarvex(''version'') failed: %s)', err.message);
end
if exist('OCTAVE_VERSION', 'builtin')
    host = ['GNU Octave ' OCTAVE_VERSION];
else
    host = ['MATLAB ' version];
end
text = sprintf(['Tarvex version:   %s\nmodule:           %s\nmexext:           %s\n' ...
                'computer:         %s\noperating system: %s\nhost:             %s\n'], ...
               describeValue(moduleVersion), which('Tarvex'), mexext, computer, operatingSystem(), host);
end

function text = operatingSystem()
if exist('OCTAVE_VERSION', 'builtin')
    u = uname();
    text = [u.sysname ' ' u.release ' ' u.machine];
    return;
end
if ispc
    [status, text] = system('ver');
else
    [status, text] = system('uname -srm');
end
text = strtrim(text);
if status ~= 0 || isempty(text)
    text = '(unknown)';
end
end

function text = describeValue(v)
if ischar(v) && size(v, 1) <= 1
    text = ['''' v ''''];
else
    text = sprintf('a %s of size %s', class(v), mat2str(size(v)));
end
end

function text = describeOptions(options)
text = '';
for k = 1:2:numel(options)
    value = options{k + 1};
    if ischar(value)
        value = ['''' value ''''];
    else
        value = num2str(value);
    end
    text = [text, sprintf('%s%s %s', repmat(', ', 1, double(k > 1)), options{k}, value)]; %#ok<AGROW>
end
end

% `test tarvex_selftest` (Octave): the self-test passes with the module on the path.
%!test
%! [ok, report] = tarvex_selftest();
%! if ~ok
%!   error('%s', report);
%! end
