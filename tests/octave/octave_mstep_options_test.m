function failures = octave_mstep_options_test()
% The M-step's options from Octave: 'StepWeights' against the weighted sums
% written out, a weight of 0 leaving a step (and its NaN) out and joining
% trials; 'SkipNonFinite' and M.skipped; the warnings Tarvex:notSecondMoment
% and Tarvex:negativeVariance (valid moments never warn); the fit's 'Fixed',
% 'Ridge' with 'Prior' (against the lag-1 closed form), 'L1' (against a
% proximal-gradient reference), 'MaxSpectralRadius', and all of them with
% 'Noise'.
failures = {};
d = tarvex_test_em_data(3, 2, 150, 130);
[dim, numLag, T] = deal(d.dim, d.numLag, d.T);

% Weighted sums written out.
randn('state', 131);
w = abs(randn(1, T));
w(7) = 0;
M = tarvex_moments(d.args{:}, 'StepWeights', w);
sums = struct('xtp1_xtp1', d.xtp1 * diag(w) * d.xtp1', 'xtp1_xt', d.xtp1 * diag(w) * d.xt', ...
              'xt_xt', d.xt * diag(w) * d.xt', 'xtp1_posMeanE', d.xtp1 * diag(w) * d.posMeanE', ...
              'xt_posMeanE', d.xt * diag(w) * d.posMeanE', ...
              'posCovE', sum(d.posCovE .* reshape(w, 1, 1, T), 3));
for f = fieldnames(sums)'
    got = M.(f{1});
    want = sums.(f{1});
    failures = tarvex_expect(failures, max(abs(got(:) - want(:))) <= 1e-12 * max(abs(want(:))), ...
                             'StepWeights: M.%s differs from the weighted sum written out', f{1});
end
failures = tarvex_expect(failures, abs(M.T - sum(w)) <= 1e-13 * sum(w) && M.skipped == 0, ...
                         'StepWeights: M.T is %.17g, sum(w) %.17g; skipped %g', M.T, sum(w), M.skipped);

% A weight of 0: the step's values are not read (NaN there is harmless).
holes = d;
holes.xtp1(2, 7) = NaN;
holes.posCovE(1, 3, 7) = Inf;
holes.args = {holes.xtp1, holes.xt, holes.posMeanE, holes.posCovE, dim, numLag};
failures = tarvex_expect(failures, tarvex_test_bits(tarvex_moments(holes.args{:}, 'StepWeights', w).xtp1_xtp1, ...
                                                    M.xtp1_xtp1), 'a NaN in a step of weight 0 changed M');
failures = tarvex_expect(failures, isequal(tarvex_moments(d.args{:}, 'StepWeights', w, 'Threads', 4), M), ...
                         'StepWeights on 4 threads gives other bits');

% Trials of different lengths: their moments added are those of the steps
% joined, with weight 0 on the step across the boundary.
first = tarvex_test_em_data(3, 1, 40, 132);
second = tarvex_test_em_data(3, 1, 65, 133);
x = [[first.xt, first.xtp1(:, end)], [second.xt, second.xtp1(:, end)]];
mu = [first.posMeanE, zeros(3, 1), second.posMeanE];
C = cat(3, first.posCovE, zeros(3), second.posCovE);
joined = tarvex_moments(x(:, 2:end), x(:, 1:end - 1), mu, C, 3, 1, 'StepWeights', [ones(1, 40), 0, ones(1, 65)]);
added = tarvex_moments_add(tarvex_moments(first.args{:}), tarvex_moments(second.args{:}));
for f = fieldnames(sums)'
    a = added.(f{1});
    j = joined.(f{1});
    failures = tarvex_expect(failures, max(abs(a(:) - j(:))) <= 1e-12 * max(abs(a(:))), ...
                             'trials: the moments added differ from the joined steps in %s', f{1});
end
failures = tarvex_expect(failures, added.T == 105 && joined.T == 105, 'trials: T %g and %g', added.T, joined.T);

% SkipNonFinite: the steps with a NaN or an infinity are left out and counted.
kept = setdiff(1:T, [7 20]);
holes.xt(1, 20) = -Inf;
holes.args = {holes.xtp1, holes.xt, holes.posMeanE, holes.posCovE, dim, numLag};
S = tarvex_moments(holes.args{:}, 'SkipNonFinite', true);
K = tarvex_moments(d.xtp1(:, kept), d.xt(:, kept), d.posMeanE(:, kept), d.posCovE(:, :, kept), dim, numLag);
failures = tarvex_expect(failures, S.skipped == 2 && S.T == T - 2 && ...
                         max(abs(S.xtp1_xt(:) - K.xtp1_xt(:))) <= 1e-12 * max(abs(K.xtp1_xt(:))) && ...
                         max(abs(S.posCovE(:) - K.posCovE(:))) <= 1e-12 * max(abs(K.posCovE(:))), ...
                         'SkipNonFinite: skipped %g, T %g, or other sums than the kept steps''', S.skipped, S.T);
failures = tarvex_expect(failures, any(isnan(tarvex_moments(holes.args{:}).xtp1_xtp1(:))), ...
                         'without SkipNonFinite a NaN step did not reach the sums');
failures = tarvex_expect(failures, tarvex_moments_add(S, S).skipped == 4, 'tarvex_moments_add does not add skipped');

% Covariances where second moments belong: one warning, with the count and the hint.
covariances = repmat(0.01 * eye(6), [1 1 T]);
shifted = 1 + d.posMeanE;
lastwarn('');
tarvex_moments(d.xtp1, d.xt, shifted, covariances, dim, numLag);
[message, id] = lastwarn();
failures = tarvex_expect(failures, strcmp(id, 'Tarvex:notSecondMoment') && ...
                         ~isempty(strfind(message, sprintf('%d steps', T))) && ...
                         ~isempty(strfind(message, '''Centered'', true')), ...
                         'covariances as second moments warned [%s] "%s"', id, message);
lastwarn('');
tarvex_moments(d.xtp1, d.xt, shifted, covariances, dim, numLag, 'Centered', true);
[~, id] = lastwarn();
failures = tarvex_expect(failures, isempty(id), 'centred covariances warned %s', id);
negative = covariances;
negative(2, 2, [3 9]) = -0.5;
lastwarn('');
tarvex_moments(d.xtp1, d.xt, shifted, negative, dim, numLag, 'Centered', true);
[message, id] = lastwarn();
failures = tarvex_expect(failures, strcmp(id, 'Tarvex:negativeVariance') && ~isempty(strfind(message, '2 steps')), ...
                         'negative variances warned [%s] "%s"', id, message);
% Valid moments never warn, with means far above the spread too.
for offset = [0 1e3 1e6]
    big = tarvex_test_em_data(3, 2, 100, 134, 0);
    mean = offset + big.posMeanE;
    C2 = big.posCovE;
    for t = 1:big.T
        C2(:, :, t) = 0.01 * eye(6) + mean(:, t) * mean(:, t)';
    end
    lastwarn('');
    tarvex_moments(big.xtp1, big.xt, mean, C2, 3, 2);
    tarvex_moments(big.xtp1, big.xt, mean, repmat(0.01 * eye(6), [1 1 big.T]), 3, 2, 'Centered', true);
    [~, id] = lastwarn();
    failures = tarvex_expect(failures, isempty(id), 'valid moments of means %g warned %s', offset, id);
end

% The fit's options at lag 1 with W = I, where the answers have closed forms.
d1 = tarvex_test_em_data(3, 1, 400, 135);
M1 = tarvex_moments(d1.args{:});
Sxx = M1.xt_xt;
Cx = M1.xtp1_xt - M1.xt_posMeanE';
objective = @(A) tarvex_objective(M1, A, eye(3));
tight = {'GradientTolerance', 1e-12};
% Ridge towards a prior: A = (C + r P) inv(Sxx + r I).
P = [0.2 0 0; 0 0.1 0.3; 0 0 -0.2];
r = 40;
[Ar, infoR] = tarvex_fit(M1, zeros(3), eye(3), 'Ridge', r, 'Prior', P, tight{:});
closed = (Cx + r * P) / (Sxx + r * eye(3));
penalty = r / 2 * sum((Ar(:) - P(:)) .^ 2);
failures = tarvex_expect(failures, max(abs(Ar(:) - closed(:))) <= 1e-8 * max(abs(closed(:))) && ...
                         abs(infoR.objective - objective(Ar)) <= 1e-12 * abs(infoR.objective) && ...
                         abs(infoR.f - (infoR.objective + penalty)) <= 1e-12 * abs(infoR.f), ...
                         'Ridge: %g from the closed form; f %.17g, objective %.17g', max(abs(Ar(:) - closed(:))), ...
                         infoR.f, infoR.objective);
% Fixed entries keep A0's bits; the free ones are stationary.
A0 = [0.3 0.1 -0.2; 0 0.5 0.1; 0.2 0 0.4];
mask = logical([1 0 0; 0 0 1; 0 1 0]);
[Af, infoF] = tarvex_fit(M1, A0, eye(3), 'Fixed', mask, tight{:});
[~, g] = tarvex_objective(M1, Af, eye(3));
failures = tarvex_expect(failures, tarvex_test_bits(Af(mask), A0(mask)) && max(abs(g(~mask))) <= 1e-6 * abs(infoF.f), ...
                         'Fixed: fixed entries changed or free gradient %g (%s)', max(abs(g(~mask))), infoF.exitMessage);
% L1 against a proximal-gradient (FISTA) reference: the same value and the same zeros.
l = 25;
[Al, infoL] = tarvex_fit(M1, zeros(3), eye(3), 'L1', l, tight{:});
Lip = max(eig(Sxx));
soft = @(X, t) sign(X) .* max(abs(X) - t, 0);
X = zeros(3);
Y = X;
s = 1;
for k = 1:20000
    Xn = soft(Y - (Y * Sxx - Cx) / Lip, l / Lip);
    sn = (1 + sqrt(1 + 4 * s ^ 2)) / 2;
    Y = Xn + (s - 1) / sn * (Xn - X);
    X = Xn;
    s = sn;
end
value = @(A) objective(A) + l * sum(abs(A(:)));
failures = tarvex_expect(failures, abs(value(Al) - value(X)) <= 1e-7 * abs(value(X)) && ...
                         isequal(Al == 0, X == 0) && any(Al(:) == 0) && abs(infoL.f - value(Al)) <= 1e-12 * abs(infoL.f), ...
                         'L1: value %.17g against %.17g, zeros %s against %s', value(Al), value(X), ...
                         mat2str(Al == 0), mat2str(X == 0));
% MaxSpectralRadius: the answer inside the bound; active where the fit without it leaves it.
free = tarvex_fit(M1, zeros(3), eye(3));
rho = 0.5 * max(abs(eig(free)));
[Ab, infoB] = tarvex_fit(M1, zeros(3), eye(3), 'MaxSpectralRadius', rho);
failures = tarvex_expect(failures, max(abs(eig(Ab))) <= rho && infoB.boundActive && ...
                         infoB.f <= objective(free * rho / max(abs(eig(free)))), ...
                         'MaxSpectralRadius: radius %.17g against %.17g, boundActive %d', max(abs(eig(Ab))), rho, ...
                         infoB.boundActive);
[~, infoLoose] = tarvex_fit(M1, zeros(3), eye(3), 'MaxSpectralRadius', 10);
failures = tarvex_expect(failures, ~infoLoose.boundActive, 'a bound far from the answer is reported active');
try
    tarvex_fit(M1, 2 * eye(3), eye(3), 'Fixed', true(3), 'MaxSpectralRadius', 1);
    failures = tarvex_expect(failures, false, 'an infeasible bound raised no error');
catch err
    failures = tarvex_expect(failures, strcmp(err.identifier, 'Tarvex:infeasibleBound'), ...
                             'an infeasible bound raised [%s] %s', err.identifier, err.message);
end

% Every option together, with the noise fitted: the answer keeps its fixed
% entries and the bound, and Lambda is the noise update at it.
[Aall, infoAll] = tarvex_fit(M1, A0, eye(3), 'Noise', 'full', 'Fixed', mask, 'Ridge', 1, 'Prior', P, ...
                             'L1', 0.5, 'MaxSpectralRadius', 0.6, 'Threads', 3);
failures = tarvex_expect(failures, tarvex_test_bits(Aall(mask), A0(mask)) && max(abs(eig(Aall))) <= 0.6 && ...
                         tarvex_test_bits(infoAll.Lambda, tarvex_noise(M1, Aall, 'Form', 'full')) && ...
                         any(strcmp(infoAll.exitReason, {'converged', 'maxRounds'})), ...
                         'every option with the noise: %s', infoAll.exitMessage);
same = tarvex_fit(M1, A0, eye(3), 'Noise', 'full', 'Fixed', mask, 'Ridge', 1, 'Prior', P, 'L1', 0.5, ...
                  'MaxSpectralRadius', 0.6, 'Threads', 1);
failures = tarvex_expect(failures, tarvex_test_bits(same, Aall), 'the joint fit''s bits depend on Threads');
end
