function failures = octave_noise_test()
% The noise and W = inv(Lambda) from Octave: tarvex_noise against the update
% written out from the raw steps at lags 1 to 3, symmetric bit for bit and
% floored with Tarvex:noiseFloor; 'InvLambda', 'inverse' against inv(Lambda)
% and against the default rule for a diagonal Lambda; the fit at lag 1
% against its closed form, with either rule; the joint fit ('Noise') at a
% fixed point of both updates; Tarvex:badLambda for a W that is not
% symmetric positive definite; Tarvex:negativeObjective for covariances
% passed as second moments, never for valid moments.
failures = {};

% tarvex_noise: (1/T) sum_t E[(x1 - A^K x - Atilde e)(...)'] from the raw steps.
for numLag = 1:3
    d = tarvex_test_em_data(3, numLag, 200, 90 + numLag);
    M = tarvex_moments(d.args{:});
    A = d.Atrue + 0.05;
    Atilde = cell2mat(arrayfun(@(k) A ^ k, 0:numLag - 1, 'UniformOutput', false));
    S = zeros(3);
    for t = 1:d.T
        r = d.xtp1(:, t) - A ^ numLag * d.xt(:, t);
        m = Atilde * d.posMeanE(:, t);
        S = S + r * r' - r * m' - m * r' + Atilde * d.posCovE(:, :, t) * Atilde';
    end
    S = S / d.T;
    full = tarvex_noise(M, A, 'Form', 'full');
    diagonal = tarvex_noise(M, A);
    failures = tarvex_expect(failures, max(abs(full(:) - S(:))) <= 1e-12 * max(abs(S(:))), ...
                             'numLag %d: tarvex_noise ''full'' differs from the raw steps by %g', numLag, ...
                             max(abs(full(:) - S(:))));
    failures = tarvex_expect(failures, tarvex_test_bits(full, full') && all(eig(full) > 0), ...
                             'numLag %d: Lambda is not symmetric bit for bit and positive definite', numLag);
    failures = tarvex_expect(failures, tarvex_test_bits(diagonal, diag(diag(full))), ...
                             'numLag %d: ''diagonal'' is not the diagonal of ''full''', numLag);
    failures = tarvex_expect(failures, tarvex_test_bits(tarvex_noise(M, A, 'Form', 'full', 'Threads', 4), full), ...
                             'numLag %d: tarvex_noise on 4 threads gives other bits', numLag);
end

% The floor: S(A) indefinite (here S(0) = diag(-0.6, 3, 3) / T) is raised, with a warning.
d = tarvex_test_em_data(3, 1, 50, 95);
M = tarvex_moments(d.args{:});
bent = M;
bent.xtp1_xtp1 = 3 * eye(3);
bent.xtp1_posMeanE = diag([1.8 0 0]);
bent.posCovE = zeros(3);
for form = {'diagonal', 'full'}
    lastwarn('');
    Lambda = tarvex_noise(bent, zeros(3), 'Form', form{1});
    [message, id] = lastwarn();
    failures = tarvex_expect(failures, strcmp(id, 'Tarvex:noiseFloor') && ~isempty(strfind(message, '1 ')) && ...
                             all(eig(Lambda) > 0) && tarvex_test_bits(Lambda, Lambda'), ...
                             '%s: the floor gave [%s] "%s" and eigenvalues %s', form{1}, id, message, mat2str(eig(Lambda)'));
end

% 'InvLambda', 'inverse': W = inv(Lambda); for a diagonal Lambda the same bits as the default.
d = tarvex_test_em_data(3, 2, 300, 96);
M = tarvex_moments(d.args{:});
A = d.Atrue;
Lfull = [1 0.3 0.1; 0.3 2 -0.2; 0.1 -0.2 1.5];
[f, g] = tarvex_objective(M, A, Lfull, 'InvLambda', 'inverse');
W = inv(Lfull);
W = (W + W') / 2;
% With W = inv(Lambda) as the default rule's W (a diagonal-free check): the
% default rule applied to a Lambda whose reciprocal-rule W is that W.
Wdefault = W;
Wdefault(1:4:end) = 1 ./ W(1:4:end);
[fw, gw] = tarvex_objective(M, A, Wdefault);
failures = tarvex_expect(failures, abs(f - fw) <= 1e-12 * abs(f) && max(abs(g(:) - gw(:))) <= 1e-11 * max(abs(g(:))), ...
                         '''inverse'' is not W = inv(Lambda): f %.17g against %.17g', f, fw);
Ldiag = diag([0.5 1.5 2.5]);
for fn = {'objective', 'hessian'}
    a = Tarvex(fn{1}, M, A, Ldiag);
    b = Tarvex(fn{1}, M, A, Ldiag, 'InvLambda', 'inverse');
    failures = tarvex_expect(failures, tarvex_test_bits(a, b), '%s: the rules differ for a diagonal Lambda', fn{1});
end

% The fit at lag 1 has a closed form, whatever W: A = (sum x1 x' - sum mu x')
% inv(sum x x'); a tight GradientTolerance takes the fit to it.
d = tarvex_test_em_data(3, 1, 500, 97);
M = tarvex_moments(d.args{:});
closed = (d.xtp1 * d.xt' - d.posMeanE * d.xt') / (d.xt * d.xt');
for rule = {{eye(3)}, {Lfull, 'InvLambda', 'inverse'}, {diag([2 1 0.5])}}
    [A1, info1] = tarvex_fit(M, zeros(3), rule{1}{:}, 'GradientTolerance', 1e-12);
    failures = tarvex_expect(failures, max(abs(A1(:) - closed(:))) <= 1e-7 * max(abs(closed(:))), ...
                             'lag 1: the fit is %g from the closed form (%s)', max(abs(A1(:) - closed(:))), ...
                             info1.exitMessage);
end

% The joint fit: at its answer both updates hold.
for numLag = [1 2]
    d = tarvex_test_em_data(3, numLag, 400, 98 + numLag);
    M = tarvex_moments(d.args{:});
    for form = {'diagonal', 'full'}
        [Aj, info] = tarvex_fit(M, zeros(3), eye(3), 'Noise', form{1}, 'GradientTolerance', 1e-12);
        failures = tarvex_expect(failures, strcmp(info.exitReason, 'converged'), 'numLag %d %s: %s', numLag, form{1}, ...
                                 info.exitMessage);
        failures = tarvex_expect(failures, tarvex_test_bits(info.Lambda, tarvex_noise(M, Aj, 'Form', form{1})), ...
                                 'numLag %d %s: info.Lambda is not tarvex_noise(M, A)', numLag, form{1});
        [fj, gj] = tarvex_objective(M, Aj, info.Lambda, 'InvLambda', 'inverse');
        failures = tarvex_expect(failures, norm(gj, 'fro') * max(1, norm(Aj, 'fro')) <= 1e-5 * abs(fj), ...
                                 'numLag %d %s: A is not stationary for inv(Lambda): |g| %g, f %g', numLag, ...
                                 form{1}, norm(gj, 'fro'), fj);
        failures = tarvex_expect(failures, info.noiseRounds >= 1 && ...
                                 isequal(size(info.negLogLikelihood), [1, info.noiseRounds + 1]) && ...
                                 all(diff(info.negLogLikelihood) <= 1e-12 * abs(info.negLogLikelihood(1:end - 1))), ...
                                 'numLag %d %s: the negative log-likelihood %s', numLag, form{1}, ...
                                 mat2str(info.negLogLikelihood));
        if numLag == 1
            closed = (d.xtp1 * d.xt' - d.posMeanE * d.xt') / (d.xt * d.xt');
            S = (d.xtp1 - closed * d.xt - d.posMeanE) * (d.xtp1 - closed * d.xt - d.posMeanE)';
            for t = 1:d.T
                S = S + d.posCovE(:, :, t) - d.posMeanE(:, t) * d.posMeanE(:, t)';
            end
            S = S / d.T;
            if strcmp(form{1}, 'diagonal')
                S = diag(diag(S));
            end
            failures = tarvex_expect(failures, max(abs(Aj(:) - closed(:))) <= 1e-8 * max(abs(closed(:))) && ...
                                     max(abs(info.Lambda(:) - S(:))) <= 1e-8 * max(abs(S(:))), ...
                                     'lag 1 %s: the joint fit is %g from the closed form, Lambda %g from S(A)/T', ...
                                     form{1}, max(abs(Aj(:) - closed(:))), max(abs(info.Lambda(:) - S(:))));
        end
    end
end

% Tarvex:badLambda: a W the fit cannot minimise, the rule named.
bad = {{'zero on the diagonal', {diag([1 0 1])}, {'W(2,2)', 'Lambda(2,2) is 0', '''reciprocalDiagonal'''}}, ...
       {'-I', {-eye(3)}, {'pivot 1'}}, ...
       {'negative diagonal', {diag([1 1 -2])}, {'pivot 3'}}, ...
       {'not symmetric', {[1 0.2 0; 0 1 0; 0 0 1]}, {'W(1,2)', '''InvLambda'', ''inverse'''}}, ...
       {'full, indefinite reciprocal W', {[1 3 0; 3 1 0; 0 0 1]}, ...
        {'pivot 2', '''InvLambda'', ''inverse'''}}, ...
       {'inverse, not positive definite', {[1 2 0; 2 1 0; 0 0 1], 'InvLambda', 'inverse'}, {'pivot 2'}}, ...
       {'Noise, not symmetric', {[1 0.2 0; 0 1 0; 0 0 1], 'Noise', 'full'}, {'''Noise'', ''full'''}}};
for k = 1:numel(bad)
    try
        tarvex_fit(M, zeros(3), bad{k}{2}{:});
        failures = tarvex_expect(failures, false, 'fit, %s: no error', bad{k}{1});
    catch err
        ok = strcmp(err.identifier, 'Tarvex:badLambda');
        for part = bad{k}{3}
            ok = ok && ~isempty(strfind(err.message, part{1}));
        end
        failures = tarvex_expect(failures, ok, 'fit, %s: [%s] %s', bad{k}{1}, err.identifier, err.message);
    end
end
try
    tarvex_objective(M, zeros(3), [1 0.2 0; 0 1 0; 0 0 1], 'InvLambda', 'inverse');
    failures = tarvex_expect(failures, false, 'objective with a non-symmetric Lambda under ''inverse'': no error');
catch err
    failures = tarvex_expect(failures, strcmp(err.identifier, 'Tarvex:badLambda'), 'objective: [%s] %s', ...
                             err.identifier, err.message);
end
% The default rule keeps computing the per-step sums for any Lambda.
failures = tarvex_expect(failures, isfinite(tarvex_objective(M, zeros(3), -eye(3))), ...
                         'tarvex_objective refused -I under the default rule');

% Covariances passed as second moments drive f below 0: the fit warns, and
% 'Centered', true (the right moments) does not.
d = tarvex_test_em_data(3, 2, 500, 101);
covariances = repmat(0.01 * eye(6), [1 1 d.T]);
mu = 3 + d.posMeanE;
wrong = tarvex_moments(d.xtp1, d.xt, mu, covariances, 3, 2);
right = tarvex_moments(d.xtp1, d.xt, mu, covariances, 3, 2, 'Centered', true);
lastwarn('');
[~, infoWrong] = tarvex_fit(wrong, zeros(3), eye(3), 'MaxIterations', 50);
[message, id] = lastwarn();
failures = tarvex_expect(failures, infoWrong.f < 0 && strcmp(id, 'Tarvex:negativeObjective') && ...
                         ~isempty(strfind(message, '''Centered'', true')), ...
                         'covariances as second moments: f %g, warning [%s] %s', infoWrong.f, id, message);
lastwarn('');
[~, infoRight] = tarvex_fit(right, zeros(3), eye(3));
[~, id] = lastwarn();
failures = tarvex_expect(failures, isempty(id) && infoRight.f > 0, 'centred moments: f %g, warning [%s]', infoRight.f, id);

% Valid moments never warn, near the answer or far from it, also where the
% states' means dwarf the residuals.
for offset = [0 1e4]
    d = tarvex_test_em_data(3, 3, 300, 102, offset);
    M = tarvex_moments(d.args{:});
    lastwarn('');
    [Af, infoValid] = tarvex_fit(M, zeros(3), eye(3), 'Noise', 'full');
    for scale = [1 1.001 10 1e8]
        tarvex_objective(M, scale * Af, infoValid.Lambda, 'InvLambda', 'inverse');
    end
    [~, id] = lastwarn();
    failures = tarvex_expect(failures, isempty(id), 'valid moments (offset %g) warned %s', offset, id);
end
end
