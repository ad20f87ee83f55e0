function failures = parallel_package_test()
% tarvex_chunked loads Octave's parallel package when it is not loaded, and
% without the package it raises Tarvex:noParallel. The session starts with
% the package not loaded; a stand-in pkg that fails plays a missing package.
failures = {};
failures = tarvex_expect(failures, ~exist('parcellfun', 'file'), 'the parallel package is loaded already');
c = tarvex_test_case(3, 2, 5, 301, 'symmetric');

standIn = fullfile(getenv('TARVEX_WORK_DIR'), 'missing_package');
if ~exist(standIn, 'dir')
    mkdir(standIn);
end
file = fopen(fullfile(standIn, 'pkg.m'), 'w');
fprintf(file, 'function pkg(varargin)\nerror(''pkg: package parallel is not installed'');\nend\n');
fclose(file);
warningState = warning('off', 'Octave:shadowed-function');
addpath(standIn);
try
    tarvex_chunked(c.args{:}, 'Chunks', 2);
    failures = tarvex_expect(failures, false, 'without the package: no error raised');
catch err
    failures = tarvex_expect(failures, strcmp(err.identifier, 'Tarvex:noParallel'), ...
                             'without the package: identifier "%s" (message: %s)', err.identifier, err.message);
end
rmpath(standIn);
warning(warningState);

failures = tarvex_parallel_compare(failures, 'package loaded by tarvex_chunked', c.args, {'Chunks', 2}, {}, 2);
failures = tarvex_expect(failures, exist('parcellfun', 'file') ~= 0, 'the parallel package was not loaded');
end
