% tarvex_selftest of the unpacked MATLAB release folder, run in Octave: from
% the folder itself, with no module that Octave loads, it says so in one line
% with how to install for Octave, and no bug report. With the CMake build's
% Tarvex.mex in front of the folder every check passes; with a wrong module
% in front it fails and prints a bug report.
% Run by run_octave.cmake in a fresh process; every failure is an error.
%   TARVEX_ARCHIVE_DIR  the unpacked folder tarvex-<version>
%   TARVEX_MODULE_DIR   a folder that holds only the CMake build's Tarvex.mex
%   TARVEX_WRONG_DIR    the folder of the wrong stand-in module
1;

function expect(condition, varargin)
if ~condition
    error('tarvex:archiveTest', varargin{:});
end
end

archiveDir = getenv('TARVEX_ARCHIVE_DIR');
moduleDir = getenv('TARVEX_MODULE_DIR');
[~, name, extension] = fileparts(archiveDir);
release = [name extension];

work = pwd();
cd(archiveDir);
[ok, report] = tarvex_selftest();
cd(work);
expect(~ok, 'tarvex_selftest in the MATLAB folder passed without a module Octave loads:\n%s', report);
expect(numel(strfind(report, "\n")) == 1 && report(end) == "\n", 'the report is not one line:\n%s', report);
for part = {'holds the MATLAB modules (Tarvex.mexa64', ['pkg install ' release '.tar.gz'], ...
            ['pkg install -local ' release '.tar.gz'], 'pkg load tarvex'}
    expect(~isempty(strfind(report, part{1})), 'the report does not say "%s":\n%s', part{1}, report);
end
expect(isempty(regexpi(report, 'bug|FAILED|notBuilt', 'once')), 'the report calls it a failure:\n%s', report);

addpath(archiveDir);
addpath(moduleDir);
clear('Tarvex');
expect(strcmp(which('Tarvex'), fullfile(moduleDir, 'Tarvex.mex')), 'Tarvex resolves to %s', which('Tarvex'));
expect(strcmp(which('tarvex_selftest'), fullfile(archiveDir, 'tarvex_selftest.m')), ...
       'tarvex_selftest resolves to %s', which('tarvex_selftest'));
[ok, report] = tarvex_selftest();
expect(ok && ~isempty(regexp(report, '^tarvex_selftest: all \d+ checks passed\n$', 'once')), ...
       'tarvex_selftest failed:\n%s', report);

% The README's fitting example prints one sentence about how the fit ended.
readme = fileread(fullfile(archiveDir, 'README.md'));
printing = regexp(readme, '\[A, info\] = tarvex_fit\(M, A0, Lambda\);[^\n]*\n *(fprintf\([^\n]*\));', 'tokens', 'once');
expect(~isempty(printing), 'README.md has no fprintf line after its tarvex_fit example');
n = 4; xt = reshape(sin(1:n*50), n, 50);
M = tarvex_moments(0.5 * xt, xt, zeros(2*n, 50), zeros(2*n, 2*n, 50), n, 2);
[A, info] = tarvex_fit(M, 0.3 * eye(n), eye(n));
printed = evalc(printing{1});
expect(~isempty(regexp(printed, '^\d+ iterations\. [A-Z][^\n]*[^.]\.\n$', 'once')) && ...
       isempty(strfind(printed, '.)')) && ~isempty(strfind(printed, info.exitMessage)), ...
       'the README''s fitting example prints:\n%s', printed);

addpath(getenv('TARVEX_WRONG_DIR'));
clear('Tarvex');
[ok, report] = tarvex_selftest();
expect(~ok, 'tarvex_selftest passed a module that returns zeros:\n%s', report);
for line = {'checks FAILED', '---- tarvex_selftest report ----', 'Tarvex version:   ''0.9.0''', ...
            'mexext:           mex', ['host:             GNU Octave ' OCTAVE_VERSION], ...
            'FAILED version:', 'FAILED gradient:', 'FAILED objective:', 'FAILED errors:', ...
            'passed: methods, threads', '---- end of report ----'}
    expect(~isempty(strfind(report, line{1})), 'the failure report lacks "%s":\n%s', line{1}, report);
end
