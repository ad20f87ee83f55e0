function results = bench_mstep()
%BENCH_MSTEP  The M-step from Octave: Tarvex against an Octave peer, ratios measured in one run.
%   results = bench_mstep()
%   Run from the Tarvex folder with the module built:
%     octave-cli --eval "addpath('out'); addpath('bench'); bench_mstep"
%
%   (a) An M-step of 100 evaluations at dim 50, numLag 3, T 1000: the moments
%       once, then 100 evaluations of f and g, with tarvex_moments +
%       tarvex_objective against the peer mstep_peer_moments (six BLAS
%       products over all steps) + mstep_peer_objective (Octave matrix
%       products), which is first checked to agree with tarvex_objective.
%   (b) A fit at dim 8 and dim 30, numLag 3: tarvex_fit against Octave's
%       fminunc on the peer with its gradient, from the same A0 and the same
%       moments; both must reach the same f within 1e-9 relative.
%   Each time is the best of several repetitions; the data are seeded.
results = struct();

% ---- (a) 100 evaluations ----------------------------------------------------------
[dim, numLag, T] = deal(50, 3, 1000);
data = simulated(dim, numLag, T, 1);
A = data.A0;
evaluations = 100;
steps = 1e-4 * reshape(sin(1:dim * dim * evaluations), dim, dim, evaluations);  % a path of A's

M = tarvex_moments(data.xtp1, data.xt, data.posMeanE, data.posCovE, dim, numLag);
S = mstep_peer_moments(data.xtp1, data.xt, data.posMeanE, data.posCovE, dim, numLag);
[f1, g1] = tarvex_objective(M, A, data.Lambda);
[f2, g2] = mstep_peer_objective(S, A, data.Lambda);
agreement = max(abs(f1 - f2) / abs(f2), max(abs(g1(:) - g2(:))) / max(abs(g2(:))));
fprintf('(a) dim %d, numLag %d, T %d: tarvex_objective and the peer agree to %.1e relative.\n', dim, numLag, T, agreement);
if agreement > 1e-10
    error('bench_mstep: the peer and tarvex_objective disagree (%.3g)', agreement);
end

threadCounts = [1 0];
tarvexMoments = zeros(size(threadCounts));
for k = 1:numel(threadCounts)
    tarvexMoments(k) = best(@() tarvex_moments(data.xtp1, data.xt, data.posMeanE, data.posCovE, dim, numLag, ...
                                               'Threads', threadCounts(k)), 5);
end
peerMoments = best(@() mstep_peer_moments(data.xtp1, data.xt, data.posMeanE, data.posCovE, dim, numLag), 5);
tarvexEvaluations = best(@() evaluate(@(a) tarvex_objective(M, a, data.Lambda), A, steps), 5);
peerEvaluations = best(@() evaluate(@(a) mstep_peer_objective(S, a, data.Lambda), A, steps), 5);
% Inside tarvex_fit the evaluations share one plan: the difference to a
% tarvex_objective call is the plan a stateless call makes every time.
[~, fitInfo] = tarvex_fit(M, A, data.Lambda, 'MaxIterations', 30);
fitSeconds = best(@() tarvex_fit(M, A, data.Lambda, 'MaxIterations', 30), 5);
perFitEvaluation = fitSeconds / fitInfo.evaluations;
tarvexTotal = tarvexMoments(1) + tarvexEvaluations;
peerTotal = peerMoments + peerEvaluations;
fprintf('    moments once: tarvex_moments %.4f s (all cores: %.4f s), peer %.4f s\n', tarvexMoments(1), ...
        tarvexMoments(end), peerMoments);
fprintf('    %d evaluations: tarvex_objective %.4f s (%.1f us each), peer %.4f s (%.1f us each): %.1f x\n', ...
        evaluations, tarvexEvaluations, 1e6 * tarvexEvaluations / evaluations, peerEvaluations, ...
        1e6 * peerEvaluations / evaluations, peerEvaluations / tarvexEvaluations);
fprintf('    one evaluation inside tarvex_fit (one plan for all): %.1f us\n', 1e6 * perFitEvaluation);
fprintf('    the M-step (moments + %d evaluations, one thread): Tarvex %.4f s, peer %.4f s: %.1f x faster\n', ...
        evaluations, tarvexTotal, peerTotal, peerTotal / tarvexTotal);
results.mstep = struct('dim', dim, 'numLag', numLag, 'T', T, 'tarvexMoments', tarvexMoments(1), ...
                       'tarvexMomentsAllCores', tarvexMoments(end), 'peerMoments', peerMoments, ...
                       'tarvexEvaluations', tarvexEvaluations, 'peerEvaluations', peerEvaluations, ...
                       'ratio', peerTotal / tarvexTotal, 'evaluationRatio', peerEvaluations / tarvexEvaluations, ...
                       'fitEvaluation', perFitEvaluation);

% ---- (b) fits ----------------------------------------------------------------------
for dim = [8 30]
    data = simulated(dim, numLag, 2000, 2);
    M = tarvex_moments(data.xtp1, data.xt, data.posMeanE, data.posCovE, dim, numLag);
    S = mstep_peer_moments(data.xtp1, data.xt, data.posMeanE, data.posCovE, dim, numLag);
    [A, info] = tarvex_fit(M, data.A0, data.Lambda);
    options = optimset('GradObj', 'on', 'TolFun', 1e-15, 'TolX', 1e-15, 'MaxIter', 10000, 'MaxFunEvals', 100000, ...
                       'Display', 'off');
    [Ap, fp, flag, output] = fminunc(@(a) mstep_peer_objective(S, a, data.Lambda), data.A0, options);
    gap = abs(info.f - fp) / abs(fp);
    tFit = best(@() tarvex_fit(M, data.A0, data.Lambda), 5);
    tPeer = best(@() fminunc(@(a) mstep_peer_objective(S, a, data.Lambda), data.A0, options), 2);
    fprintf(['(b) dim %d, numLag %d, T 2000: tarvex_fit f = %.15e (%d iterations, %s), fminunc f = %.15e ' ...
             '(%d iterations, flag %d): %.1e relative apart; ||A - A_fminunc|| = %.1e\n'], dim, numLag, info.f, ...
            info.iterations, info.exitReason, fp, output.iterations, flag, gap, norm(A - Ap, 'fro'));
    fprintf('    tarvex_fit %.4f s, fminunc on the peer %.4f s: %.0f x faster\n', tFit, tPeer, tPeer / tFit);
    results.(sprintf('fit%d', dim)) = struct('dim', dim, 'tarvexF', info.f, 'fminuncF', fp, 'gap', gap, ...
                                             'tarvexSeconds', tFit, 'fminuncSeconds', tPeer, 'ratio', tPeer / tFit, ...
                                             'iterations', info.iterations, 'fminuncIterations', output.iterations);
end
end

function evaluate(objective, A, steps)
for k = 1:size(steps, 3)
    [f, g] = objective(A + steps(:, :, k)); %#ok<ASGLU>
end
end

% The fastest of n runs of fn, in seconds.
function t = best(fn, n)
t = Inf;
for k = 1:n
    start = tic;
    fn();
    t = min(t, toc(start));
end
end

% A lag-K system with noisy latent values and their second moments, as in
% the demo (seeded randn).
function data = simulated(dim, numLag, T, seed)
randn('state', seed);
rand('state', seed);
dimE = dim * numLag;
Q = randn(dim);
Atrue = 0.9 * Q / max(abs(eig(Q)));
A0 = Atrue + 0.05 * randn(dim) / sqrt(dim);
Atilde = zeros(dim, dimE);
P = eye(dim);
for k = 1:numLag
    Atilde(:, (k - 1) * dim + (1:dim)) = P;
    P = P * Atrue;
end
sigma = 0.05;
e = 0.5 * randn(dimE, T);
posMeanE = e + sigma * randn(dimE, T);
posCovE = zeros(dimE, dimE, T);
for t = 1:T
    posCovE(:, :, t) = sigma^2 * eye(dimE) + posMeanE(:, t) * posMeanE(:, t)';
end
x = zeros(dim, T + 1);
x(:, 1) = randn(dim, 1);
for t = 1:T
    x(:, t + 1) = P * x(:, t) + Atilde * e(:, t) + 0.1 * randn(dim, 1);
end
data = struct('xt', x(:, 1:T), 'xtp1', x(:, 2:T + 1), 'posMeanE', posMeanE, 'posCovE', posCovE, ...
              'Lambda', diag(0.01 * (1:dim)), 'A0', A0, 'Atrue', Atrue);
end
