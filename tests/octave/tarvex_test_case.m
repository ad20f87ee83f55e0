function c = tarvex_test_case(dim, numLag, T, seed, lambdaKind)
%TARVEX_TEST_CASE  Seeded inputs of one call (Octave's randn/rand 'state').
%   c = tarvex_test_case(dim, numLag, T, seed, lambdaKind) with lambdaKind
%     'diagonal'   Lambda diagonal,
%     'symmetric'  symmetric with off-diagonal entries (invLambda is then not
%                  inv(Lambda), and still symmetric),
%     'general'    not symmetric.
%   A and every page of posCovE are not symmetric, so a transposed read of
%   either changes the result. c.args holds the eight inputs in call order.
randn('state', seed);
rand('state', seed);
dimE = dim * numLag;
A = randn(dim);
A = 0.9 * A / max(abs(eig(A)));
xt = randn(dim, T);
xtp1 = randn(dim, T);
posMeanE = randn(dimE, T);
posCovE = randn(dimE, dimE, T);
Lambda = diag(0.5 + rand(dim, 1));
offDiagonal = 0.2 * randn(dim);
offDiagonal(1:dim + 1:end) = 0;
switch lambdaKind
    case 'diagonal'
    case 'symmetric'
        Lambda = Lambda + offDiagonal + offDiagonal';
    case 'general'
        Lambda = Lambda + offDiagonal;
    otherwise
        error('tarvex_test_case: unknown Lambda kind %s', lambdaKind);
end
c = struct('dim', dim, 'numLag', numLag, 'T', T, 'seed', seed, 'A', A, 'xt', xt, 'xtp1', xtp1, ...
           'posMeanE', posMeanE, 'posCovE', posCovE, 'Lambda', Lambda);
c.args = {xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda};
end
