function failures = octave_hessian_test()
% tarvex_hessian from Octave: against central differences of tarvex_objective's
% g at lags 1 to 4 (also for a non-symmetric W, where H is g's Jacobian),
% kron(sum x x', W) at lag 1, symmetric bit for bit for a symmetric W, 'Ridge'
% adding r to the diagonal, the same bits on any number of threads, and the
% standard errors of the help at a joint fit.
failures = {};
for numLag = 1:4
    d = tarvex_test_em_data(3, numLag, 100, 110 + numLag);
    M = tarvex_moments(d.args{:});
    A = d.Atrue;
    rules = {{[1 0.2 0; 0.2 2 0.1; 0 0.1 1.5], 'InvLambda', 'inverse'}, {[1 0.3 0; -0.1 2 0; 0 0.2 1]}};
    for r = 1:numel(rules)
        H = tarvex_hessian(M, A, rules{r}{:});
        h = 1e-5;
        differences = zeros(9);
        for q = 1:9
            step = zeros(3);
            step(q) = h;
            [~, gPlus] = tarvex_objective(M, A + step, rules{r}{:});
            [~, gMinus] = tarvex_objective(M, A - step, rules{r}{:});
            differences(:, q) = (gPlus(:) - gMinus(:)) / (2 * h);
        end
        failures = tarvex_expect(failures, isequal(size(H), [9 9]) && ...
                                 max(abs(H(:) - differences(:))) <= 1e-6 * max(abs(H(:))), ...
                                 'numLag %d, rule %d: H is %g from central differences of g', numLag, r, ...
                                 max(abs(H(:) - differences(:))) / max(abs(H(:))));
        if r == 1
            failures = tarvex_expect(failures, tarvex_test_bits(H, H'), 'numLag %d: H is not symmetric', numLag);
            Hr = tarvex_hessian(M, A, rules{r}{:}, 'Ridge', 0.5);
            failures = tarvex_expect(failures, tarvex_test_bits(Hr - diag(diag(Hr)), H - diag(diag(H))) && ...
                                     tarvex_test_bits(diag(Hr), diag(H) + 0.5), ...
                                     'numLag %d: ''Ridge'' does more than add r to the diagonal', numLag);
            for threads = [0 2 5]
                failures = tarvex_expect(failures, tarvex_test_bits(tarvex_hessian(M, A, rules{r}{:}, 'Threads', threads), H), ...
                                         'numLag %d: Threads %d gives other bits', numLag, threads);
            end
        else
            failures = tarvex_expect(failures, ~isequal(H, H'), ...
                                     'numLag %d: H of a non-symmetric W came out symmetric', numLag);
        end
    end
end

% Lag 1: f = 1/2 sum |x1 - A x - e|^2_W, so H = kron(sum x x', W) exactly in value.
d = tarvex_test_em_data(3, 1, 200, 120);
M = tarvex_moments(d.args{:});
L = [1 0.2 0; 0.2 2 0.1; 0 0.1 1.5];
H = tarvex_hessian(M, d.Atrue, L, 'InvLambda', 'inverse');
K = kron(M.xt_xt, inv(L));
failures = tarvex_expect(failures, max(abs(H(:) - K(:))) <= 1e-12 * max(abs(K(:))), ...
                         'lag 1: H is %g from kron(sum x x'', inv(Lambda))', max(abs(H(:) - K(:))) / max(abs(K(:))));

% The help's standard errors at a joint fit: fully observed lag-1 states,
% where they are the least-squares standard errors, sqrt(diag(kron(inv(Sxx), Lambda))).
[A, info] = tarvex_fit(M, eye(3), eye(3), 'Noise', 'full');
se = reshape(sqrt(diag(inv(tarvex_hessian(M, A, info.Lambda, 'InvLambda', 'inverse')))), size(A));
ols = reshape(sqrt(diag(kron(inv(M.xt_xt), info.Lambda))), 3, 3);
failures = tarvex_expect(failures, max(abs(se(:) - ols(:))) <= 1e-10 * max(ols(:)), ...
                         'the standard errors differ from least squares'' by %g', max(abs(se(:) - ols(:))));

% Bad calls.
bad = {{'two inputs', @() tarvex_hessian(M, A), 'Tarvex:nrhs'}, ...
       {'two outputs', @() twoOutputs(M, A), 'Tarvex:nlhs'}, ...
       {'Ridge -1', @() tarvex_hessian(M, A, eye(3), 'Ridge', -1), 'Tarvex:badOption'}, ...
       {'inverse of -I', @() tarvex_hessian(M, A, -eye(3), 'InvLambda', 'inverse'), 'Tarvex:badLambda'}, ...
       {'A 2 x 2', @() tarvex_hessian(M, eye(2), eye(3)), 'Tarvex:badShape'}};
for k = 1:numel(bad)
    try
        bad{k}{2}();
        failures = tarvex_expect(failures, false, '%s: no error', bad{k}{1});
    catch err
        failures = tarvex_expect(failures, strcmp(err.identifier, bad{k}{3}), '%s: [%s] %s', bad{k}{1}, ...
                                 err.identifier, err.message);
    end
end
end

function twoOutputs(M, A)
[a, b] = tarvex_hessian(M, A, eye(3)); %#ok<ASGLU>
end
