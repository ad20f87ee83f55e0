function result = tarvex_demo(pngFile)
%TARVEX_DEMO  Tarvex on a synthetic lag-3 system, checked against finite differences.
%   tarvex_demo
%   tarvex_demo(pngFile)
%   result = tarvex_demo(...)
%
%   Simulates a 6-dimensional lag-3 linear system over 200 steps from a fixed
%   seed (a generator of its own, so MATLAB and Octave see the same data),
%   evaluates Tarvex at a perturbed estimate of the transition matrix, prints
%   a table of steps with the gradient norm and the largest relative
%   difference to a central finite difference of the objective f_t computed
%   here from its formula, and writes a figure to pngFile (default
%   out/tarvex_demo.png in the Tarvex folder): the gradient summed over steps
%   as a heat map and the gradient norm of every step.
%
%   result has the fields sys (the simulated inputs, A_true and the estimate
%   A_est), gradA, f, stepNorms, checkedSteps, fdRelDiff (largest relative
%   difference to the finite differences per checked step),
%   objectiveRelDiff (the same for f_t) and pngFile. The demo stops with
%   Tarvex:demoMismatch when a checked step disagrees.
%
%   See also TARVEX, MAKE_TARVEX.

here = fileparts(mfilename('fullpath'));
if nargin < 1 || isempty(pngFile)
    pngFile = fullfile(here, '..', 'out', 'tarvex_demo.png');
end

dim = 6; numLag = 3; T = 200; seed = 20240601;
dimE = dim * numLag;
sys = simulate(dim, numLag, T, seed);

fprintf('Tarvex demo: dim = %d, numLag = %d, T = %d steps, seed %d.\n', dim, numLag, T, seed);
fprintf('Gradient at A_est = A_true + perturbation (||A_est - A_true||_F = %.3f).\n', ...
        norm(sys.Aest - sys.Atrue, 'fro'));
tic;
[gradA, f] = Tarvex(sys.xtp1, sys.xt, sys.Aest, sys.posMeanE, sys.posCovE, dim, numLag, sys.Lambda);
elapsed = toc;
fprintf('Tarvex returned gradA of size %s in %.2f s.\n\n', mat2str(size(gradA)), elapsed);

W = sys.Lambda;
W(1:dim+1:end) = 1 ./ diag(sys.Lambda);   % the module's invLambda
stepNorms = zeros(1, T);
for t = 1:T
    stepNorms(t) = norm(gradA(:, :, t), 'fro');
end

checked = [1 2 50 100 150 199 200];
fdDiff = zeros(size(checked));
objDiff = zeros(size(checked));
fprintf('%6s  %14s  %14s  %22s  %16s\n', 'step', '||gradA_t||_F', 'f_t', 'max rel. diff. to FD', 'rel. diff. of f_t');
for k = 1:numel(checked)
    t = checked(k);
    [fFormula, gradFD] = formulaAndFD(sys.Aest, W, sys.xtp1(:, t), sys.xt(:, t), ...
                                      sys.posMeanE(:, t), sys.posCovE(:, :, t), numLag);
    g = gradA(:, :, t);
    fdDiff(k) = max(abs(g(:) - gradFD(:))) / max(abs(gradFD(:)));
    objDiff(k) = abs(f(t) - fFormula) / max(abs(fFormula), realmin);
    fprintf('%6d  %14.6g  %14.6g  %22.2e  %16.2e\n', t, stepNorms(t), f(t), fdDiff(k), objDiff(k));
end
fdTolerance = 1e-6;
fprintf('\nCentral differences use the step h = 1e-6 * max(1, |A(i,j)|); their own error is about 1e-9\n');
fprintf('relative, while a wrong gradient differs by order 1. Sum of f_t over all steps: %.10g.\n', sum(f));
if all(fdDiff < fdTolerance) && all(objDiff < 1e-12)
    fprintf('Check passed: every checked step agrees within %g (gradient) and 1e-12 (f_t).\n', fdTolerance);
else
    error('Tarvex:demoMismatch', 'Tarvex disagrees with the finite differences of the formula (see the table).');
end

writeFigure(pngFile, sum(gradA, 3), stepNorms, dim, numLag, T);
fprintf('Figure written to %s\n', pngFile);

if nargout > 0
    result = struct('sys', sys, 'gradA', gradA, 'f', f, 'stepNorms', stepNorms, ...
                    'checkedSteps', checked, 'fdRelDiff', fdDiff, 'objectiveRelDiff', objDiff, ...
                    'pngFile', pngFile);
end
end

% ---- The synthetic system ----------------------------------------------------

% x(t+1) = A^K x(t) + Atilde e(t) + noise, with latent e(t) ~ N(posMeanE(:,t),
% posCovE(:,:,t)), a stable A_true and a covariance that varies over time.
function sys = simulate(dim, numLag, T, seed)
dimE = dim * numLag;
rng = lcg(seed);
[Q, rng] = normals(rng, dim, dim);
Atrue = 0.9 * Q / max(abs(eig(Q)));
[noise, rng] = normals(rng, dim, dim);
Aest = Atrue + 0.05 * noise;
[Ahat, Atilde] = powers(Atrue, numLag);

[B, rng] = normals(rng, dimE, dimE);
covBase = 0.05 * (B * B') / dimE + 0.01 * eye(dimE);
posCovE = zeros(dimE, dimE, T);
for t = 1:T
    posCovE(:, :, t) = (1 + 0.5 * sin(2 * pi * t / 50)) * covBase;
end

[e, rng] = normals(rng, dimE, T);
[meanError, rng] = normals(rng, dimE, T);
[stateNoise, rng] = normals(rng, dim, T + 1);
posMeanE = 0.5 * e + 0.05 * meanError;
x = zeros(dim, T + 1);
x(:, 1) = stateNoise(:, 1);
for t = 1:T
    x(:, t + 1) = Ahat * x(:, t) + Atilde * (0.5 * e(:, t)) + 0.1 * stateNoise(:, t + 1);
end
Lambda = diag(0.01 * (1:dim));   % noise variances
sys = struct('Atrue', Atrue, 'Aest', Aest, 'xt', x(:, 1:T), 'xtp1', x(:, 2:T + 1), ...
             'posMeanE', posMeanE, 'posCovE', posCovE, 'Lambda', Lambda, 'seed', seed, 'rngState', rng);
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

function writeFigure(pngFile, gradSum, stepNorms, dim, numLag, T)
if exist('OCTAVE_VERSION', 'builtin')
    chooseOctaveToolkit();
end
outDir = fileparts(pngFile);
if ~isempty(outDir) && ~exist(outDir, 'dir')
    mkdir(outDir);
end
fig = figure('visible', 'off', 'position', [100 100 800 720]);
subplot(2, 1, 1);
imagesc(gradSum);
axis image;
colorbar;
set(gca, 'xtick', 1:dim, 'ytick', 1:dim);
xlabel('column j of A');
ylabel('row i of A');
title(sprintf('Gradient summed over %d steps: sum_t df_t/dA(i,j)  (dim %d, numLag %d)', T, dim, numLag));
subplot(2, 1, 2);
plot(1:T, stepNorms, 'b-');
xlim([1 T]);
grid on;
xlabel('time step t');
ylabel('||gradA(:,:,t)||_F');
title('Gradient norm per step');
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

% `demo tarvex_demo` (Octave) runs the demo, with the figure in the temporary folder.
%!demo
%! tarvex_demo(fullfile(tempdir(), 'tarvex_demo.png'));
