function result = tarvex_demo(pngFile)
%TARVEX_DEMO  Fit the transition matrix of a synthetic lag-3 system with tarvex_fit, gradients checked against finite differences.
%   tarvex_demo
%   tarvex_demo(pngFile)
%   result = tarvex_demo(...)
%
%   Simulates a 6-dimensional lag-3 linear system over 3000 steps from a
%   fixed seed (a generator of its own, so MATLAB and Octave see the same
%   data), with latent values known through noisy posterior means posMeanE
%   and the matching second moments posCovE = sigma^2*I + posMeanE*posMeanE'.
%   It forms the moments once (tarvex_moments), fits A from a perturbed A0
%   with tarvex_fit ('Display', 'iter'), prints a table of the iterations
%   with f and ||A_k - A_true||, checks Tarvex's per-step gradient and
%   tarvex_objective's summed gradient against central finite differences
%   of the objective written here from its formula, and writes a figure to
%   pngFile (default out/tarvex_demo.png in the Tarvex folder): f against
%   the iteration (log scale), and A_true, A0 and the fitted A side by side.
%
%   result has the fields sys (the simulated inputs, A_true and A0), M, A,
%   info (of tarvex_fit), table (iteration, f, ||A_k - A_true||_F per row),
%   checkedSteps, fdRelDiff (largest relative difference of Tarvex's
%   gradient to the finite differences per checked step), objectiveRelDiff
%   (the same for f_t), summedFdRelDiff (tarvex_objective's g at A0 against
%   finite differences of its f) and pngFile. The demo stops with
%   Tarvex:demoMismatch when a check fails.
%
%   See also TARVEX_FIT, TARVEX_MOMENTS, TARVEX_OBJECTIVE, TARVEX.

here = fileparts(mfilename('fullpath'));
if nargin < 1 || isempty(pngFile)
    pngFile = fullfile(here, '..', 'out', 'tarvex_demo.png');
end

dim = 6; numLag = 3; T = 3000; seed = 20240601;
sys = simulate(dim, numLag, T, seed);
fprintf('Tarvex demo: dim = %d, numLag = %d, T = %d steps, seed %d.\n', dim, numLag, T, seed);
fprintf('Fitting A from A0 = A_true + perturbation (||A0 - A_true||_F = %.4f).\n\n', norm(sys.A0 - sys.Atrue, 'fro'));

% The M-step: the moments once, then the fit.
tic;
M = tarvex_moments(sys.xtp1, sys.xt, sys.posMeanE, sys.posCovE, dim, numLag);
[A, info] = tarvex_fit(M, sys.A0, sys.Lambda, 'Display', 'iter');
elapsed = toc;
fprintf('\nMoments and fit took %.3f s: %d iterations, %d evaluations, exit %s.\n\n', elapsed, ...
        info.iterations, info.evaluations, info.exitReason);

% The iterations again, with A after each: the fit is deterministic, so a
% fit of k iterations ends at the k-th iterate of the whole fit.
table = zeros(info.iterations + 1, 3);
fprintf('%9s  %22s  %18s\n', 'iteration', 'f(A_k)', '||A_k - A_true||_F');
for k = 0:info.iterations
    Ak = tarvex_fit(M, sys.A0, sys.Lambda, 'MaxIterations', k);
    table(k + 1, :) = [k, info.fHistory(k + 1), norm(Ak - sys.Atrue, 'fro')];
    fprintf('%9d  %22.15e  %18.6e\n', table(k + 1, :));
end
fprintf('The fit ends %.4f from A_true: the noise of %d steps, not the optimiser, sets that distance.\n\n', ...
        norm(A - sys.Atrue, 'fro'), T);

% Finite differences: Tarvex's per-step gradient at A0 on a few steps, and
% the summed gradient of tarvex_objective at A0.
W = sys.Lambda;
W(1:dim+1:end) = 1 ./ diag(sys.Lambda);   % the module's invLambda
checked = [1 2 1000 2000 2999 3000];
[gradA, f] = Tarvex(sys.xtp1(:, checked), sys.xt(:, checked), sys.A0, sys.posMeanE(:, checked), ...
                    sys.posCovE(:, :, checked), dim, numLag, sys.Lambda);
fdDiff = zeros(size(checked));
objDiff = zeros(size(checked));
fprintf('%6s  %14s  %14s  %22s  %16s\n', 'step', '||gradA_t||_F', 'f_t', 'max rel. diff. to FD', 'rel. diff. of f_t');
for k = 1:numel(checked)
    t = checked(k);
    [fFormula, gradFD] = formulaAndFD(sys.A0, W, sys.xtp1(:, t), sys.xt(:, t), ...
                                      sys.posMeanE(:, t), sys.posCovE(:, :, t), numLag);
    g = gradA(:, :, k);
    fdDiff(k) = max(abs(g(:) - gradFD(:))) / max(abs(gradFD(:)));
    objDiff(k) = abs(f(k) - fFormula) / max(abs(fFormula), realmin);
    fprintf('%6d  %14.6g  %14.6g  %22.2e  %16.2e\n', t, norm(g, 'fro'), f(k), fdDiff(k), objDiff(k));
end
[f0, g0] = tarvex_objective(M, sys.A0, sys.Lambda);
gFD = zeros(dim);
for j = 1:dim
    for i = 1:dim
        h = 1e-6 * max(1, abs(sys.A0(i, j)));
        Ap = sys.A0; Ap(i, j) = Ap(i, j) + h;
        Am = sys.A0; Am(i, j) = Am(i, j) - h;
        gFD(i, j) = (tarvex_objective(M, Ap, sys.Lambda) - tarvex_objective(M, Am, sys.Lambda)) / (2 * h);
    end
end
summedFdDiff = max(abs(g0(:) - gFD(:))) / max(abs(gFD(:)));
fprintf('tarvex_objective at A0: f = %.10g, max rel. diff. of g to FD %.2e.\n', f0, summedFdDiff);
fdTolerance = 1e-6;
fprintf('Central differences use the step h = 1e-6 * max(1, |A(i,j)|); their own error is about 1e-9\n');
fprintf('relative, while a wrong gradient differs by order 1.\n');
if all(fdDiff < fdTolerance) && all(objDiff < 1e-12) && summedFdDiff < fdTolerance
    fprintf('Check passed: every gradient agrees within %g, every f_t within 1e-12.\n', fdTolerance);
else
    error('Tarvex:demoMismatch', 'Tarvex disagrees with the finite differences of the formula (see the tables).');
end

writeFigure(pngFile, info.fHistory, sys.Atrue, sys.A0, A, dim, numLag, T);
fprintf('Figure written to %s\n', pngFile);

if nargout > 0
    result = struct('sys', sys, 'M', M, 'A', A, 'info', info, 'table', table, 'checkedSteps', checked, ...
                    'fdRelDiff', fdDiff, 'objectiveRelDiff', objDiff, 'summedFdRelDiff', summedFdDiff, ...
                    'pngFile', pngFile);
end
end

% ---- The synthetic system ----------------------------------------------------

% x(t+1) = A^K x(t) + Atilde e(t) + noise with latent values e(t). The
% posterior of e(t) is known only through noisy values: posMeanE(:,t) = e(t)
% + sigma * noise, and e(t) ~ N(posMeanE(:,t), sigma^2 I) around it, whose
% second moment sigma^2 I + posMeanE(:,t)*posMeanE(:,t)' is posCovE(:,:,t).
function sys = simulate(dim, numLag, T, seed)
dimE = dim * numLag;
rng = lcg(seed);
[Q, rng] = normals(rng, dim, dim);
Atrue = 0.9 * Q / max(abs(eig(Q)));
[noise, rng] = normals(rng, dim, dim);
A0 = Atrue + 0.05 * noise;
[Ahat, Atilde] = powers(Atrue, numLag);

sigma = 0.05;
[e, rng] = normals(rng, dimE, T);
e = 0.5 * e;
[meanError, rng] = normals(rng, dimE, T);
[stateNoise, rng] = normals(rng, dim, T + 1);
posMeanE = e + sigma * meanError;
posCovE = zeros(dimE, dimE, T);
for t = 1:T
    posCovE(:, :, t) = sigma^2 * eye(dimE) + posMeanE(:, t) * posMeanE(:, t)';
end
x = zeros(dim, T + 1);
x(:, 1) = stateNoise(:, 1);
for t = 1:T
    x(:, t + 1) = Ahat * x(:, t) + Atilde * e(:, t) + 0.1 * stateNoise(:, t + 1);
end
Lambda = diag(0.01 * (1:dim));   % noise variances
sys = struct('Atrue', Atrue, 'A0', A0, 'xt', x(:, 1:T), 'xtp1', x(:, 2:T + 1), ...
             'posMeanE', posMeanE, 'posCovE', posCovE, 'Lambda', Lambda, 'seed', seed, 'sigma', sigma);
end

% Park-Miller minimal standard generator: exact in doubles, the same numbers
% in every host.
function state = lcg(seed)
state = mod(seed, 2147483647);
if state == 0
    state = 1;
end
end

function [u, state] = uniforms(state, n)
u = zeros(n, 1);
for k = 1:n
    state = mod(48271 * state, 2147483647);
    u(k) = state / 2147483647;
end
end

% Standard normals by the Box-Muller transform.
function [z, state] = normals(state, rows, cols)
n = rows * cols;
[u, state] = uniforms(state, 2 * ceil(n / 2));
r = sqrt(-2 * log(u(1:2:end)));
z = [r .* cos(2 * pi * u(2:2:end)); r .* sin(2 * pi * u(2:2:end))];
z = reshape(z(1:n), rows, cols);
end

% ---- The objective from its formula --------------------------------------------

function [AK, Atilde] = powers(A, numLag)
dim = size(A, 1);
Atilde = zeros(dim, dim * numLag);
P = eye(dim);
for k = 1:numLag
    Atilde(:, (k - 1) * dim + (1:dim)) = P;
    P = P * A;
end
AK = P;
end

function f = objective(A, W, xtp1, xt, mu, C, numLag)
[AK, Atilde] = powers(A, numLag);
res = xtp1 - AK * xt;
f = 0.5 * (res' * W * res - 2 * res' * W * Atilde * mu + trace(C * (Atilde' * W * Atilde)));
end

function [f, grad] = formulaAndFD(A, W, xtp1, xt, mu, C, numLag)
f = objective(A, W, xtp1, xt, mu, C, numLag);
grad = zeros(size(A));
for j = 1:size(A, 2)
    for i = 1:size(A, 1)
        h = 1e-6 * max(1, abs(A(i, j)));
        Ap = A; Ap(i, j) = A(i, j) + h;
        Am = A; Am(i, j) = A(i, j) - h;
        grad(i, j) = (objective(Ap, W, xtp1, xt, mu, C, numLag) - ...
                      objective(Am, W, xtp1, xt, mu, C, numLag)) / (2 * h);
    end
end
end

% ---- The figure -----------------------------------------------------------------

function writeFigure(pngFile, fHistory, Atrue, A0, A, dim, numLag, T)
if exist('OCTAVE_VERSION', 'builtin')
    chooseOctaveToolkit();
end
outDir = fileparts(pngFile);
if ~isempty(outDir) && ~exist(outDir, 'dir')
    mkdir(outDir);
end
fig = figure('visible', 'off', 'position', [100 100 960 720]);
subplot(2, 3, 1:3);
iterations = 0:numel(fHistory) - 1;
gap = fHistory - fHistory(end);
semilogy(iterations, fHistory, 'b-o', iterations(1:end - 1), gap(1:end - 1), 'r-s');
grid on;
xlabel('iteration');
ylabel('f (log scale)');
legend('f(A_k)', 'f(A_k) - f(A_{final})', 'location', 'northeast');
title(sprintf('The fit: f per iteration (dim %d, numLag %d, T = %d steps)', dim, numLag, T));
limits = [min([Atrue(:); A0(:); A(:)]), max([Atrue(:); A0(:); A(:)])];
% (no underscores: gnuplot's enhanced text would make subscripts of them)
panels = {Atrue, 'true A'; A0, sprintf('A0  (||A0 - true A|| = %.3f)', norm(A0 - Atrue, 'fro')); ...
          A, sprintf('fitted A  (||A - true A|| = %.3f)', norm(A - Atrue, 'fro'))};
for k = 1:3
    subplot(2, 3, 3 + k);
    imagesc(panels{k, 1}, limits);
    axis image;
    set(gca, 'xtick', 1:dim, 'ytick', 1:dim);
    title(panels{k, 2});
    if k == 3
        colorbar;
    end
end
print(fig, pngFile, '-dpng', '-r100');
close(fig);
end

% Without a display octave-cli can print only through gnuplot.
function chooseOctaveToolkit()
toolkits = available_graphics_toolkits();
if isempty(getenv('DISPLAY')) || ~any(strcmp(toolkits, graphics_toolkit()))
    if ~any(strcmp(toolkits, 'gnuplot'))
        error('Tarvex:noGraphics', ...
              'No display and no gnuplot graphics toolkit: install gnuplot (Debian: gnuplot-nox).');
    end
    warning('off', 'Octave:gnuplot-graphics');
    graphics_toolkit('gnuplot');
end
end
