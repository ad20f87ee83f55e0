function failures = octave_gradient_test()
% Tarvex's gradients and objective values against the objective's formula:
% complex-step derivatives of f_t (exact to rounding) over a seeded table of
% dim, numLag and T, with a symmetric non-diagonal Lambda (so invLambda is not
% inv(Lambda)), a non-symmetric A and non-symmetric covariance pages.
%
% Tolerances: each gradient entry within 1e-12 of the largest entry of that
% step's derivative; f_t within 1e-12 of the size of its terms.
failures = {};
tolerance = 1e-12;
%        dim numLag T  seed
cases = [1   2      3  11
         2   2      5  12
         3   2      4  13
         2   3      4  14
         3   3      3  15
         4   3      2  16
         3   4      3  17
         5   2      3  18
         4   4      2  19
         2   5      3  20
         5   3      2  21
         5   5      1  22];
for row = 1:size(cases, 1)
    [dim, numLag, T, seed] = deal(cases(row, 1), cases(row, 2), cases(row, 3), cases(row, 4));
    c = tarvex_test_case(dim, numLag, T, seed, 'symmetric');
    W = tarvex_test_inv_lambda(c.Lambda);
    label = sprintf('dim %d, numLag %d, T %d, seed %d', dim, numLag, T, seed);
    [gradA, f] = Tarvex(c.args{:});
    gradAdjoint = Tarvex(c.args{:}, 'Method', 'adjoint');
    failures = tarvex_expect(failures, isequal(size(gradA), [dim dim T]) || (T == 1 && isequal(size(gradA), [dim dim])), ...
                             '%s: gradA is %s', label, mat2str(size(gradA)));
    failures = tarvex_expect(failures, isequal(size(f), [1 T]), '%s: f is %s', label, mat2str(size(f)));
    for t = 1:T
        step = {c.xtp1(:, t), c.xt(:, t), c.posMeanE(:, t), c.posCovE(:, :, t)};
        expected = tarvex_test_gradient(c.A, W, step{:}, numLag);
        scale = max(abs(expected(:)));
        for method = {'exact', 'adjoint'}
            got = gradA(:, :, t);
            if strcmp(method{1}, 'adjoint')
                got = gradAdjoint(:, :, t);
            end
            err = max(abs(got(:) - expected(:))) / scale;
            failures = tarvex_expect(failures, err <= tolerance, ...
                                     '%s, step %d, %s: gradient differs from the complex-step derivative by %.3g (relative)', ...
                                     label, t, method{1}, err);
        end
        [ft, termScale] = objectiveAndScale(c.A, W, step{:}, numLag);
        err = abs(f(t) - ft) / termScale;
        failures = tarvex_expect(failures, err <= tolerance, '%s, step %d: f = %.17g, formula %.17g (%.3g relative)', ...
                                 label, t, f(t), ft, err);
    end
end
end

% f_t and the sum of the magnitudes of its three terms (the scale its
% rounding error is measured against).
function [f, scale] = objectiveAndScale(A, W, xtp1, xt, mu, C, numLag)
f = tarvex_test_objective(A, W, xtp1, xt, mu, C, numLag);
zero = zeros(size(xt));
quadratic = tarvex_test_objective(A, W, xtp1, xt, zeros(size(mu)), zeros(size(C)), numLag);
cross = tarvex_test_objective(A, W, xtp1, xt, mu, zeros(size(C)), numLag) - quadratic;
covariance = tarvex_test_objective(A, W, zero, zero, zeros(size(mu)), C, numLag);
scale = abs(quadratic) + abs(cross) + abs(covariance);
end
