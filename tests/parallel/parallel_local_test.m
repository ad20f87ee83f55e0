function failures = parallel_local_test()
% tarvex_chunked in local processes (parcellfun) against one call of the
% module, bit for bit: chunk counts below, equal to and above T, T = 0 and 1,
% every method, options passed through (names in any case), one output or
% two, inputs with the extra steps and dimensions Tarvex tolerates, 'Sum'
% (the chunks' sums added), (the 'adjoint' row shows
% that the Tarvex options reach the chunks); then its bad calls: its own
% options raise Tarvex:badOption, Tarvex's errors come out as a direct call
% raises them.
failures = {};
pkg('load', 'parallel');

%        label                      dim numLag T   chunks  tarvex options              outputs
cases = {'reference, 4 chunks',      3,  2,    23, {4},    {'Method', 'reference'},    [1 2]
         'reference, numLag 3',      3,  3,    10, {3},    {'Method', 'reference'},    2
         'exact, 7 uneven chunks',   5,  3,    40, {7},    {},                         [1 2]
         'one step per chunk',       6,  2,    25, {25},   {'method', 'EXACT'},        2
         'more chunks than steps',   4,  2,    3,  {10},   {},                         [1 2]
         'T = 1',                    4,  4,    1,  {3},    {},                         2
         'one chunk',                4,  3,    9,  {1},    {},                         2
         'default chunk count',      4,  3,    17, {},     {},                         2
         'adjoint',                  4,  3,    17, {5},    {'Method', 'adjoint'},      2
         'all threads per chunk',    5,  2,    12, {4},    {'Threads', 0},             2
         'T = 0',                    4,  3,    0,  {4},    {},                         [1 2]};
for row = 1:size(cases, 1)
    [label, dim, numLag, T, chunks, tarvexOptions, outputs] = cases{row, :};
    c = tarvex_test_case(dim, numLag, T, 100 + row, 'symmetric');
    chunkOptions = {};
    if ~isempty(chunks)
        chunkOptions = {'Chunks', chunks{1}};
    end
    for nout = outputs
        failures = tarvex_parallel_compare(failures, sprintf('%s, %d output(s)', label, nout), ...
                                           c.args, chunkOptions, tarvexOptions, nout);
    end
end

% The adjoint method gives other bits than the exact one on the inputs of
% the 'adjoint' row, so that row fails when the chunks do not get the option.
row = find(strcmp(cases(:, 1), 'adjoint'));
c = tarvex_test_case(cases{row, 2:4}, 100 + row, 'symmetric');
failures = tarvex_expect(failures, ~tarvex_test_bits(Tarvex(c.args{:}, 'Method', 'adjoint'), Tarvex(c.args{:})), ...
                         'the fixture cannot tell the adjoint method from the exact one');

% What Tarvex tolerates beyond the natural shapes: the chunks must be cut
% out the same way.
c = tarvex_test_case(3, 2, 11, 131, 'general');
dimE = c.dim * c.numLag;
shaped = c.args;
shaped{1} = [c.xtp1, randn(c.dim, 3)];                          % columns beyond T
shaped{2} = cat(3, c.xt, randn(c.dim, c.T));                    % 3-D, T from size(xt, 2)
shaped{4} = [c.posMeanE, randn(dimE, 2)];                       % columns beyond T
shaped{5} = cat(3, c.posCovE, randn(dimE, dimE, 2));            % pages beyond T
shaped{6} = c.dim + 0.7;                                        % truncated
shaped{7} = int32(c.numLag);
failures = tarvex_parallel_compare(failures, 'inputs of other shapes', shaped, {'chunks', int32(4)}, {}, 2);

% 'Sum', true: the chunks' sums, added, are the sums of one call up to rounding.
[gSum, fSum] = tarvex_chunked(c.args{:}, 'Chunks', 4, 'Sum', true);
[gOne, fOne] = Tarvex(c.args{:}, 'Sum', true);
failures = tarvex_expect(failures, isequal(size(gSum), size(gOne)) && isscalar(fSum) && ...
                         max(abs(gSum(:) - gOne(:))) <= 1e-12 * max(abs(gOne(:))) && ...
                         abs(fSum - fOne) <= 1e-12 * abs(fOne), '''Sum'', true: the chunks'' sums differ');

% The T = 0 result has Tarvex's empty shapes.
c = tarvex_test_case(4, 3, 0, 132, 'diagonal');
[g0, f0] = tarvex_chunked(c.args{:}, 'Chunks', 3);
failures = tarvex_expect(failures, isequal(size(g0), [4 4 0]) && isequal(size(f0), [1 0]), ...
                         'T = 0: gradA is %s, f is %s', mat2str(size(g0)), mat2str(size(f0)));

failures = badCalls(failures);
end

function failures = badCalls(failures)
c = tarvex_test_case(3, 2, 6, 141, 'symmetric');
args = c.args;

% tarvex_chunked's own options.
own = {'Chunks 0',            {'Chunks', 0}
       'Chunks -2',           {'Chunks', -2}
       'Chunks 2.5',          {'Chunks', 2.5}
       'Chunks NaN',          {'Chunks', NaN}
       'Chunks Inf',          {'Chunks', Inf}
       'Chunks as text',      {'Chunks', 'four'}
       'Chunks a pair',       {'Chunks', [2 3]}
       'Chunks complex',      {'Chunks', complex(2, 1)}
       'Chunks logical',      {'Chunks', true}
       'Chunks without value', {'Method', 'exact', 'Chunks'}
       'Cluster a number',    {'Cluster', 5}
       'Cluster host names',  {'Cluster', {'127.0.0.1'}}
       'Path a number',       {'Path', 5}
       'Path a cell of numbers', {'Path', {1}}};
for k = 1:size(own, 1)
    failures = expectError(failures, own{k, 1}, [args, own{k, 2}], 'Tarvex:badOption', '');
end

% Tarvex's errors: the identifier and message of the direct call.
dimE = c.dim * c.numLag;
tarvexBad = {'7 inputs',                args(1:7)
             'unknown method',          [args, {'Method', 'bogus'}]
             'Threads -1',              [args, {'Threads', -1}]
             'Threads without value',   [args, {'Threads'}]
             'A too small',             withArg(args, 3, 1)
             'xtp1 transposed',         withArg(args, 1, c.xtp1.')
             'posCovE pages side by side', withArg(args, 5, reshape(c.posCovE, dimE, dimE * c.T))
             'posMeanE too small',      withArg(args, 4, zeros(dimE, c.T - 1))
             'posCovE too small',       withArg(args, 5, zeros(dimE, dimE, c.T - 1))
             'xt single',               withArg(args, 2, single(c.xt))
             'Lambda complex',          withArg(args, 8, complex(c.Lambda, 1))
             'dim NaN',                 withArg(args, 6, NaN)
             'numLag 1',                withArg(args, 7, 1)};
for k = 1:size(tarvexBad, 1)
    call = tarvexBad{k, 2};
    % tarvex_chunked takes its own option out wherever it stands; Tarvex
    % then numbers the inputs as in the direct call.
    chunkedCall = call;
    if numel(call) >= 8
        chunkedCall = [call(1:8), {'Chunks', 3}, call(9:end)];
    end
    try
        Tarvex(call{:});
        failures = tarvex_expect(failures, false, '%s: the direct call raised no error', tarvexBad{k, 1});
        continue;
    catch expected
    end
    failures = expectError(failures, tarvexBad{k, 1}, chunkedCall, expected.identifier, expected.message);
end
end

% A call that must raise the error identifier (and, when not empty, message).
function failures = expectError(failures, label, args, identifier, message)
try
    tarvex_chunked(args{:});
    failures = tarvex_expect(failures, false, '%s: no error raised', label);
catch err
    failures = tarvex_expect(failures, strcmp(err.identifier, identifier), ...
                             '%s: identifier "%s", expected "%s" (message: %s)', label, err.identifier, ...
                             identifier, err.message);
    if ~isempty(message)
        failures = tarvex_expect(failures, strcmp(err.message, message), '%s: message "%s", expected "%s"', ...
                                 label, err.message, message);
    end
end
end

function args = withArg(args, position, value)
args{position} = value;
end
