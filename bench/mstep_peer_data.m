function cases = mstep_peer_data(folder, plan)
%MSTEP_PEER_DATA  The data of the M-step benchmark against the NumPy/SciPy peer, written for both sides.
%   cases = mstep_peer_data(folder, plan)
%
%   Writes one JSON description per task into folder, with its arrays as raw
%   column-major doubles beside it, and returns the paths (a cell array). Both
%   sides read the same files: mstep_tarvex_side.m (Tarvex from Octave) and
%   mstep_peer.py (NumPy and SciPy). plan is a struct with the fields
%     momentsDims    dims of the moments task (T = momentsSteps, numLag 3)
%     momentsSteps   steps of the moments task
%     objectiveDims  dims of the evaluation and fit tasks (numLag 3)
%     repetitions    batches timed per task and process
%     batchSeconds   how long a batch of evaluations lasts (short calls are
%                    timed in batches, on both sides alike)
%     stop           Tarvex's stopping rule as the peer applies it (see mstep_peer.py)
%   The systems are seeded lag-3 systems with noisy latent values and their
%   second moments (posCovE = sigma^2 I + posMeanE*posMeanE'), as in the demo.
%   For the evaluation and fit tasks the moments are formed here with BLAS
%   products over 4000 steps (the pages' sum in closed form), so that dim 100
%   needs no 3 GB of pages; the moments task keeps its pages.
if ~exist(folder, 'dir')
    mkdir(folder);
end
numLag = 3;
cases = {};
for dim = plan.momentsDims
    data = simulated(dim, numLag, plan.momentsSteps, dim);
    name = sprintf('moments_dim%d', dim);
    arrays = struct();
    arrays = writeArray(arrays, folder, name, 'xtp1', data.xtp1);
    arrays = writeArray(arrays, folder, name, 'xt', data.xt);
    arrays = writeArray(arrays, folder, name, 'posMeanE', data.posMeanE);
    arrays = writeArray(arrays, folder, name, 'posCovE', pages(data));
    cases{end + 1} = writeCase(folder, struct('task', 'moments', 'name', name, 'dim', dim, 'numLag', numLag, ...
                                              'T', plan.momentsSteps, 'repetitions', plan.repetitions, ...
                                              'arrays', arrays)); %#ok<AGROW>
end
for dim = plan.objectiveDims
    data = simulated(dim, numLag, 4000, 100 + dim);
    M = summedMoments(data);
    W = diag(1 ./ diag(data.Lambda));
    for task = {'evaluate', 'fit'}
        name = sprintf('%s_dim%d', task{1}, dim);
        arrays = struct();
        for field = {'xtp1_xtp1', 'xtp1_xt', 'xt_xt', 'xtp1_posMeanE', 'xt_posMeanE', 'posCovE'}
            arrays = writeArray(arrays, folder, name, field{1}, M.(field{1}));
        end
        arrays = writeArray(arrays, folder, name, 'Lambda', data.Lambda);
        arrays = writeArray(arrays, folder, name, 'W', W);
        arrays = writeArray(arrays, folder, name, 'A', data.A0);
        arrays = writeArray(arrays, folder, name, 'A0', data.A0);
        description = struct('task', task{1}, 'name', name, 'dim', dim, 'numLag', numLag, 'T', M.T, ...
                             'repetitions', plan.repetitions, 'batchSeconds', plan.batchSeconds, ...
                             'maxIterations', 10000, 'stop', plan.stop, 'arrays', arrays);
        cases{end + 1} = writeCase(folder, description); %#ok<AGROW>
    end
end
end

function path = writeCase(folder, description)
path = fullfile(folder, [description.name '.json']);
fid = fopen(path, 'w');
fprintf(fid, '%s\n', jsonencode(description));
fclose(fid);
end

function arrays = writeArray(arrays, folder, caseName, name, value)
file = sprintf('%s_%s.f64', caseName, name);
fid = fopen(fullfile(folder, file), 'w');
fwrite(fid, value, 'double');
fclose(fid);
arrays.(name) = struct('file', file, 'shape', size(value));
end

function C = pages(data)
dimE = size(data.posMeanE, 1);
T = size(data.posMeanE, 2);
C = zeros(dimE, dimE, T);
for t = 1:T
    C(:, :, t) = data.sigma^2 * eye(dimE) + data.posMeanE(:, t) * data.posMeanE(:, t)';
end
end

% The moments as tarvex_moments defines them, by BLAS products over all steps;
% the pages' sum in closed form.
function M = summedMoments(data)
[dimE, T] = size(data.posMeanE);
M = struct('dim', size(data.xt, 1), 'numLag', dimE / size(data.xt, 1), 'T', T, 'centered', false);
M.xtp1_xtp1 = data.xtp1 * data.xtp1';
M.xtp1_xt = data.xtp1 * data.xt';
M.xt_xt = data.xt * data.xt';
M.xtp1_posMeanE = data.xtp1 * data.posMeanE';
M.xt_posMeanE = data.xt * data.posMeanE';
M.posCovE = T * data.sigma^2 * eye(dimE) + data.posMeanE * data.posMeanE';
end

% A lag-K system with noisy latent values (seeded randn), as in the demo.
function data = simulated(dim, numLag, T, seed)
randn('state', seed);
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
x = zeros(dim, T + 1);
x(:, 1) = randn(dim, 1);
for t = 1:T
    x(:, t + 1) = P * x(:, t) + Atilde * e(:, t) + 0.1 * randn(dim, 1);
end
data = struct('xt', x(:, 1:T), 'xtp1', x(:, 2:T + 1), 'posMeanE', posMeanE, 'sigma', sigma, ...
              'Lambda', diag(0.01 * (1:dim)), 'A0', A0, 'Atrue', Atrue);
end
