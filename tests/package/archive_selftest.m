% tarvex_selftest of the unpacked MATLAB release folder, run in Octave with
% the CMake build's Tarvex.mex in front of the folder: every check passes.
% Then with a wrong module in front: it fails and prints a bug report.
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
addpath(archiveDir);
addpath(moduleDir);
expect(strcmp(which('Tarvex'), fullfile(moduleDir, 'Tarvex.mex')), 'Tarvex resolves to %s', which('Tarvex'));
expect(strcmp(which('tarvex_selftest'), fullfile(archiveDir, 'tarvex_selftest.m')), ...
       'tarvex_selftest resolves to %s', which('tarvex_selftest'));
[ok, report] = tarvex_selftest();
expect(ok && ~isempty(regexp(report, '^tarvex_selftest: all \d+ checks passed\n$', 'once')), ...
       'tarvex_selftest failed:\n%s', report);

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
