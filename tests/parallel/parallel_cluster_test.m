function failures = parallel_cluster_test()
% tarvex_chunked on a cluster of two servers (netcellfun) against one call of
% the module, bit for bit. run_with_servers.sh starts the servers on two
% loopback addresses (TARVEX_SERVER_ADDRESSES) and stops them afterwards.
%
% The connections use no TLS: the servers run without it, which is
% acceptable only because client and servers share this machine and talk
% over loopback addresses alone. Real clusters keep the package's default
% (TLS with SRP authentication).
%
% First the 'Path' option: without the folders of tarvex_chunked.m and the
% module the chunks fail with an error that says so, and the connections
% stay usable. Then the chunked runs, with the default 'Path' (after which
% the servers resolve Tarvex to this build's module), each server running
% its chunks in worker processes (the package's default) and in its server
% session (nlocaljobs 1); connections holding only the client are refused.
failures = {};
pkg('load', 'parallel');
addresses = strsplit(getenv('TARVEX_SERVER_ADDRESSES'), ',');
if numel(addresses) ~= 2 || ~all(strncmp(addresses, '127.', 4))
    error('TARVEX_SERVER_ADDRESSES must hold two loopback addresses (got "%s").', ...
          getenv('TARVEX_SERVER_ADDRESSES'));
end
moduleDir = fileparts(which('Tarvex'));
matlabDir = fileparts(which('tarvex_chunked'));

% A copy of tarvex_chunked.m alone in a folder: its chunks find no module.
chunkedOnly = fullfile(getenv('TARVEX_WORK_DIR'), 'chunked_only');
if ~exist(chunkedOnly, 'dir')
    mkdir(chunkedOnly);
end
copyfile(which('tarvex_chunked'), chunkedOnly);
% And the module alone (the module folder has the .m files beside it).
moduleOnly = fullfile(getenv('TARVEX_WORK_DIR'), 'module_only');
if ~exist(moduleOnly, 'dir')
    mkdir(moduleOnly);
end
copyfile(fullfile(moduleDir, 'Tarvex.mex'), moduleOnly);
% The servers' current folder is this test's work folder, which holds
% neither tarvex_chunked.m nor the module. Each case on fresh server
% sessions (their path keeps what a call adds).
%               label                           'Path' value   identifier
pathFailures = {'no Path',                      {},            'Tarvex:chunkFailed'
                'Path without tarvex_chunked',  moduleOnly,    'Tarvex:chunkFailed'
                'Path without the module',      chunkedOnly,   'Octave:undefined-function'};
c = tarvex_test_case(3, 2, 8, 201, 'symmetric');
for k = 1:size(pathFailures, 1)
    connections = pconnect(addresses, struct('use_tls', false));
    unwind_protect
        network_set(connections, 'nlocaljobs', 1);
        failures = expectFailure(failures, pathFailures{k, 1}, c.args, {'Path', pathFailures{k, 2}}, ...
                                 connections, pathFailures{k, 3});
        failures = tarvex_parallel_compare(failures, sprintf('after the failure with %s', pathFailures{k, 1}), ...
                                           c.args, {'Cluster', connections, 'Chunks', 4, ...
                                                    'Path', {moduleDir, matlabDir}}, {}, 2);
    unwind_protect_cleanup
        sclose(connections);
    end_unwind_protect
end

connections = pconnect(addresses, struct('use_tls', false));
unwind_protect
    % Default 'Path' (the folders of this machine), worker processes on the
    % servers.
    c = tarvex_test_case(4, 3, 30, 211, 'symmetric');
    failures = tarvex_parallel_compare(failures, 'server worker processes, 6 chunks', c.args, ...
                                       {'Cluster', connections, 'Chunks', 6}, {}, 2);
    for k = 2:numel(connections)
        reval('psend(which(''Tarvex''), sockets(1));', connections(k));
        serverModule = precv(connections(k));
        failures = tarvex_expect(failures, strcmp(serverModule, which('Tarvex')), ...
                                 'server %d resolves Tarvex to "%s", not to %s', k - 1, serverModule, which('Tarvex'));
    end
    try
        tarvex_chunked(c.args{:}, 'Cluster', connections(1));
        failures = tarvex_expect(failures, false, 'connections without a server: no error raised');
    catch err
        failures = tarvex_expect(failures, strcmp(err.identifier, 'Tarvex:badOption'), ...
                                 'connections without a server: identifier "%s" (message: %s)', ...
                                 err.identifier, err.message);
    end

    network_set(connections, 'nlocaljobs', 1);
    %        label                       dim numLag T   chunks  tarvex options              outputs
    cases = {'one chunk per server',      5,  3,    20, {2},    {},                         [1 2]
             'queued chunks',             4,  2,    23, {7},    {},                         2
             'more chunks than steps',    4,  3,    3,  {5},    {},                         2
             'T = 1',                     4,  4,    1,  {2},    {},                         2
             'T = 0',                     4,  3,    0,  {2},    {},                         [1 2]
             'default chunk count',       4,  3,    9,  {},     {},                         2
             'reference',                 3,  2,    11, {3},    {'Method', 'reference'},    2
             'adjoint',                   4,  3,    17, {5},    {'Method', 'adjoint'},      2
             'all threads per chunk',     5,  2,    12, {2},    {'Threads', 0},             2};
    for row = 1:size(cases, 1)
        [label, dim, numLag, T, chunks, tarvexOptions, outputs] = cases{row, :};
        c = tarvex_test_case(dim, numLag, T, 220 + row, 'symmetric');
        chunkOptions = {'Cluster', connections};
        if ~isempty(chunks)
            chunkOptions = [chunkOptions, {'Chunks', chunks{1}}];
        end
        for nout = outputs
            failures = tarvex_parallel_compare(failures, sprintf('%s, %d output(s)', label, nout), c.args, ...
                                               chunkOptions, tarvexOptions, nout);
        end
    end
    % The 'adjoint' row tells whether the chunks get the option.
    row = find(strcmp(cases(:, 1), 'adjoint'));
    c = tarvex_test_case(cases{row, 2:4}, 220 + row, 'symmetric');
    failures = tarvex_expect(failures, ~tarvex_test_bits(Tarvex(c.args{:}, 'Method', 'adjoint'), Tarvex(c.args{:})), ...
                             'the fixture cannot tell the adjoint method from the exact one');
unwind_protect_cleanup
    sclose(connections);
end_unwind_protect
end

function failures = expectFailure(failures, label, args, options, connections, identifier)
try
    tarvex_chunked(args{:}, 'Cluster', connections, 'Chunks', 2, options{:});
    failures = tarvex_expect(failures, false, '%s: no error raised', label);
catch err
    failures = tarvex_expect(failures, strcmp(err.identifier, identifier) && ...
                             strncmp(err.message, 'tarvex_chunked, chunk ', 22), ...
                             '%s: identifier "%s", expected "%s" (message: %s)', label, err.identifier, ...
                             identifier, err.message);
end
end
