function d = tarvex_test_em_data(dim, numLag, T, seed, offset)
%TARVEX_TEST_EM_DATA  Seeded data as an EM E-step hands them to the M-step.
%   d = tarvex_test_em_data(dim, numLag, T, seed, offset): states x (dim x
%   T+1) of a stable lag-numLag system with noise, x(:,t+1) = A^numLag x(:,t)
%   + noise, offset by `offset` (default 0); latent means mu (dimE x T) and
%   their second moments C(:,:,t) = Cov + mu(:,t)*mu(:,t)' (Cov 0.01*I), so
%   that the moments are valid. d.xtp1 = x(:,2:end), d.xt = x(:,1:T); d.args
%   holds the inputs of tarvex_moments; d.Atrue the A of the system.
if nargin < 5
    offset = 0;
end
randn('state', seed);
dimE = dim * numLag;
Atrue = randn(dim);
Atrue = 0.7 * Atrue / max(abs(eig(Atrue)));
x = zeros(dim, T + 1);
x(:, 1) = randn(dim, 1);
for t = 1:T
    x(:, t + 1) = Atrue ^ numLag * x(:, t) + diag(0.2 + 0.1 * (1:dim)) * randn(dim, 1);
end
x = x + offset;
mu = 0.1 * randn(dimE, T);
C = zeros(dimE, dimE, T);
for t = 1:T
    C(:, :, t) = 0.01 * eye(dimE) + mu(:, t) * mu(:, t)';
end
d = struct('dim', dim, 'numLag', numLag, 'T', T, 'Atrue', Atrue, 'xtp1', x(:, 2:end), 'xt', x(:, 1:T), ...
           'posMeanE', mu, 'posCovE', C);
d.args = {d.xtp1, d.xt, mu, C, dim, numLag};
end
