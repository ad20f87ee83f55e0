function f = tarvex_test_objective(A, W, xtp1, xt, mu, C, numLag)
%TARVEX_TEST_OBJECTIVE  f_t of one step from the formula
%   f = 1/2 (res.'*W*res - 2 res.'*W*Atilde*mu + trace(C*Atilde.'*W*Atilde)),
%   res = xtp1 - A^numLag*xt, Atilde = [A^0 ... A^(numLag-1)].
%   Plain transposes (.') keep it analytic in A, for complex-step derivatives.
dim = size(A, 1);
Atilde = zeros(dim, dim * numLag);
P = eye(dim);
for k = 1:numLag
    Atilde(:, (k - 1) * dim + (1:dim)) = P;
    P = P * A;
end
res = xtp1 - P * xt;
f = 0.5 * (res.' * W * res - 2 * res.' * W * Atilde * mu + trace(C * (Atilde.' * W * Atilde)));
end
