function failures = octave_shapes_test()
% How the module reads its inputs from Octave: T from xt's second dimension
% (also 3-D), T = 0, truncation of dim and numLag, columns and pages beyond T
% ignored, shapes checked (the message gives both shapes), no transposition, the diagonal-reciprocal invLambda, a zero on Lambda's
% diagonal, and inputs left unchanged.
failures = {};
c = tarvex_test_case(3, 2, 4, 41, 'symmetric');
[dim, numLag, T] = deal(c.dim, c.numLag, c.T);
dimE = dim * numLag;
args = c.args;
[gradA, f] = Tarvex(args{:});

% No transposition: element (i, j, t) is the derivative with respect to A(i, j)
% at step t; the fixture (non-symmetric A) tells the result from its transpose.
W = tarvex_test_inv_lambda(c.Lambda);
for t = 1:T
    expected = tarvex_test_gradient(c.A, W, c.xtp1(:, t), c.xt(:, t), c.posMeanE(:, t), c.posCovE(:, :, t), numLag);
    scale = max(abs(expected(:)));
    got = gradA(:, :, t);
    failures = tarvex_expect(failures, max(abs(got(:) - expected(:))) <= 1e-12 * scale, ...
                             'step %d: gradA(:,:,t) is not the derivative with respect to A(i,j)', t);
    transposed = got.';
    failures = tarvex_expect(failures, max(abs(transposed(:) - expected(:))) > 1e-3 * scale, ...
                             'step %d: the fixture cannot tell gradA from its transpose', t);
end

% invLambda keeps Lambda's off-diagonal entries: inv(Lambda) gives other values.
expectedInv = tarvex_test_gradient(c.A, inv(c.Lambda), c.xtp1(:, 1), c.xt(:, 1), c.posMeanE(:, 1), ...
                                   c.posCovE(:, :, 1), numLag);
failures = tarvex_expect(failures, max(max(abs(gradA(:, :, 1) - expectedInv))) > 1e-3 * max(abs(expectedInv(:))), ...
                         'the result looks computed with inv(Lambda) instead of the diagonal reciprocals');

% T = 0: a dim x dim x 0 gradient and a 1 x 0 objective.
[g0, f0] = Tarvex(zeros(dim, 0), zeros(dim, 0), c.A, zeros(dimE, 0), zeros(dimE, dimE, 0), dim, numLag, c.Lambda);
failures = tarvex_expect(failures, isequal(size(g0), [dim dim 0]) && isa(g0, 'double'), ...
                         'T = 0: gradA is %s', mat2str(size(g0)));
failures = tarvex_expect(failures, isequal(size(f0), [1 0]), 'T = 0: f is %s', mat2str(size(f0)));
[g0, f0] = Tarvex([], zeros(dim, 0), c.A, [], [], dim, numLag, c.Lambda);
failures = tarvex_expect(failures, isequal(size(g0), [dim dim 0]) && isequal(size(f0), [1 0]), ...
                         'T = 0 with empty per-step arrays: gradA %s, f %s', mat2str(size(g0)), mat2str(size(f0)));

% The same bits from inputs that differ only in what the call must ignore.
same = {};
same{end + 1} = {'dim 3.9', withArg(args, 6, dim + 0.9)};
same{end + 1} = {'numLag 2.5', withArg(args, 7, numLag + 0.5)};
same{end + 1} = {'dim and numLag as int32', withArg(withArg(args, 6, int32(dim)), 7, int32(numLag))};
same{end + 1} = {'dim as single, numLag as uint8', withArg(withArg(args, 6, single(dim)), 7, uint8(numLag))};
same{end + 1} = {'xtp1 with 2 extra columns', withArg(args, 1, [c.xtp1, randn(dim, 2)])};
same{end + 1} = {'posMeanE with an extra column', withArg(args, 4, [c.posMeanE, randn(dimE, 1)])};
same{end + 1} = {'posCovE with 3 extra pages', withArg(args, 5, cat(3, c.posCovE, randn(dimE, dimE, 3)))};
same{end + 1} = {'3-D xt (dim x T x 2)', withArg(args, 2, cat(3, c.xt, randn(dim, T)))};
same{end + 1} = {'xtp1 with extra steps in a third dimension', withArg(args, 1, cat(3, c.xtp1, c.xtp1))};
same{end + 1} = {'posCovE with extra steps in a fourth dimension', withArg(args, 5, cat(4, c.posCovE, c.posCovE))};
for k = 1:numel(same)
    try
        [g, fk] = Tarvex(same{k}{2}{:});
        failures = tarvex_expect(failures, tarvex_test_bits(g, gradA) && tarvex_test_bits(fk, f), ...
                                 '%s: the result differs from the plain call', same{k}{1});
    catch err
        failures = tarvex_expect(failures, false, '%s: raised %s: %s', same{k}{1}, err.identifier, err.message);
    end
end

% Any other shape than the documented ones is an error whose
% message gives the expected and the actual shape.
wrong = {{'A as a vector', 3, c.A(:), 'Tarvex:badShape', sprintf('is %d x 1', dim * dim)}, ...
         {'Lambda as a row', 8, c.Lambda(:).', 'Tarvex:badShape', sprintf('is 1 x %d', dim * dim)}, ...
         {'posCovE as dimE x (dimE*T)', 5, reshape(c.posCovE, dimE, dimE * T), 'Tarvex:badShape', ...
          sprintf('%d x %d x %d', dimE, dimE, T)}, ...
         {'posMeanE as one row', 4, c.posMeanE(:).', 'Tarvex:badShape', sprintf('%d x %d', dimE, T)}, ...
         {'xtp1 transposed', 1, c.xtp1.', 'Tarvex:badShape', sprintf('is %d x %d', T, dim)}};
for k = 1:numel(wrong)
    [label, position, value, id, part] = deal(wrong{k}{:});
    changed = withArg(args, position, value);
    try
        Tarvex(changed{:});
        failures = tarvex_expect(failures, false, '%s: accepted', label);
    catch err
        failures = tarvex_expect(failures, strcmp(err.identifier, id) && ~isempty(strfind(err.message, part)), ...
                                 '%s: raised %s: %s', label, err.identifier, err.message);
    end
end

% A zero on Lambda's diagonal: Inf/NaN entries, no error.
zeroDiagonal = c.Lambda;
zeroDiagonal(2, 2) = 0;
try
    zeroArgs = withArg(args, 8, zeroDiagonal);
    [gz, fz] = Tarvex(zeroArgs{:});
    failures = tarvex_expect(failures, any(~isfinite(gz(:))) && any(~isfinite(fz)), ...
                             'a zero on the diagonal of Lambda gave only finite values');
catch err
    failures = tarvex_expect(failures, false, 'a zero on the diagonal of Lambda raised %s: %s', err.identifier, err.message);
end

% The inputs are left as they were (fresh copies, so no data is shared).
positions = [1:5 8];
before = cellfun(@(x) x + 0, args(positions), 'UniformOutput', false);
Tarvex(args{:});
Tarvex(args{:}, 'Method', 'adjoint', 'Threads', 3);
for k = 1:numel(positions)
    failures = tarvex_expect(failures, tarvex_test_bits(before{k}, args{positions(k)}), ...
                             'input %d was modified', positions(k));
end
end

function args = withArg(args, position, value)
args{position} = value;
end
