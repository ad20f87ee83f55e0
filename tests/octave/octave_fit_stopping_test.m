function failures = octave_fit_stopping_test()
% How tarvex_fit stops, from Octave, as a table of starts on simulated
% systems at dim 3 (T 1000, Lambda = I): from far starts
% (A0 = 1e7*ones at numLag 2, 300*ones at numLag 5) given the iterations it
% needs it ends at the f reached from a start near the truth, within 1e-6
% relative; where it cannot (few iterations, a tolerance below rounding) it
% says that no minimum was reached; info.f is tarvex_objective at the
% returned A; the gradient norm is finite for a finite gradient; no reason
% or message is empty.
failures = {};
cases = {
    % name               numLag  A0 (a function of dim)        options                             reaches the minimum
    {'near the truth',    2,     @(A) A + 0.01,                 {},                                  true}
    {'1e7*ones, lag 2',   2,     @(A) 1e7 * ones(size(A)),      {'MaxIterations', 5000},             true}
    {'300*ones, lag 5',   5,     @(A) 300 * ones(size(A)),      {'MaxIterations', 5000},             true}
    {'zeros, lag 1',      1,     @(A) zeros(size(A)),           {},                                  true}
    {'1e50*ones, lag 2',  2,     @(A) 1e50 * ones(size(A)),     {'MaxIterations', 3},                false}
    {'two iterations',    3,     @(A) A + 0.3,                  {'MaxIterations', 2},                false}
    {'below rounding',    2,     @(A) A + 0.01,                 {'GradientTolerance', 1e-18},        false}
};
for numLag = unique(cellfun(@(c) c{2}, cases))'
    % A simulated system with its states observed (no latent part), whose A
    % has well separated positive eigenvalues (no two summing to about 0,
    % where A^numLag would not tell A's entries apart).
    d = simulated(numLag, 140 + numLag);
    dimE = 3 * numLag;
    M = tarvex_moments(d.xtp1, d.xt, zeros(dimE, d.T), zeros(dimE, dimE, d.T), 3, numLag);
    [~, near] = tarvex_fit(M, d.Atrue + 0.01, eye(3));
    for k = 1:numel(cases)
        [name, lag, start, options, reaches] = deal(cases{k}{:});
        if lag ~= numLag
            continue;
        end
        [A, info] = tarvex_fit(M, start(d.Atrue), eye(3), options{:});
        failures = tarvex_expect(failures, ~isempty(info.exitReason) && ~isempty(info.exitMessage) && ...
                                 isfinite(info.gradientNorm), '%s: reason "%s", message "%s", gradient norm %g', ...
                                 name, info.exitReason, info.exitMessage, info.gradientNorm);
        failures = tarvex_expect(failures, info.f == tarvex_objective(M, A, eye(3)), ...
                                 '%s: info.f %.17g is not f at A (%.17g)', name, info.f, tarvex_objective(M, A, eye(3)));
        if reaches
            failures = tarvex_expect(failures, strcmp(info.exitReason, 'gradientTolerance') && ...
                                     abs(info.f - near.f) <= 1e-6 * abs(near.f), ...
                                     '%s: %s at f %.17g, from near the truth %.17g (%s)', name, info.exitReason, ...
                                     info.f, near.f, info.exitMessage);
        else
            % Not a minimum: the reason and the message say so.
            failures = tarvex_expect(failures, ~strcmp(info.exitReason, 'gradientTolerance') && ...
                                     isempty(regexpi(info.exitMessage, 'is a minimum|reached a minimum', 'once')), ...
                                     '%s: %s, "%s"', name, info.exitReason, info.exitMessage);
        end
    end
end
end

function d = simulated(numLag, seed)
randn('state', seed);
A = [0.7 0.2 0; -0.1 0.5 0.1; 0 0.15 0.3];
T = 1000;
x = zeros(3, T + 1);
x(:, 1) = randn(3, 1);
for t = 1:T
    x(:, t + 1) = A ^ numLag * x(:, t) + diag([0.3 0.5 0.2]) * randn(3, 1);
end
d = struct('Atrue', A, 'T', T, 'xtp1', x(:, 2:end), 'xt', x(:, 1:T));
end
