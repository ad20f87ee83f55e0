function mstep_tarvex_side(threads, varargin)
%MSTEP_TARVEX_SIDE  One round of the M-step benchmark on Tarvex's side, in this (fresh) Octave process.
%   mstep_tarvex_side(threads, case1, case2, ...)
%
%   Runs the task of each case file (written by mstep_peer_data.m) with the
%   module on the path: tarvex_moments, tarvex_objective or tarvex_fit, with
%   'Threads', threads when threads is above 1, and prints one JSON object per
%   task (the seconds per call of each batch, and the results the caller
%   checks against the peer's), as mstep_peer.py does for the peer. Short calls
%   are timed in batches, counted from a first, untimed call: the first call
%   of a fresh process may fault its pages, the later ones must not.
for k = 1:numel(varargin)
    text = fileread(varargin{k});
    c = jsondecode(text);
    c.folder = fileparts(varargin{k});
    out = run(c, threads);
    printf('%s\n', jsonencode(out));
    fflush(stdout);
end
end

function out = run(c, threads)
options = {};
if threads > 1
    options = {'Threads', threads};
end
out = struct('task', c.task, 'name', c.name, 'threads', threads);
switch c.task
    case 'moments'
        xtp1 = load1(c, 'xtp1');
        xt = load1(c, 'xt');
        posMeanE = load1(c, 'posMeanE');
        posCovE = load1(c, 'posCovE');
        [out.seconds, M] = timed(@() tarvex_moments(xtp1, xt, posMeanE, posCovE, c.dim, c.numLag, options{:}), ...
                                 c.repetitions, 0);
        out.posCovE_trace = trace(M.posCovE);
        out.xt_xt_trace = trace(M.xt_xt);
    case 'evaluate'
        M = momentsOf(c);
        Lambda = load1(c, 'Lambda');
        A = load1(c, 'A');
        % A plain loop of calls, as a user's optimiser makes them.
        start = tic;
        [f, g] = tarvex_objective(M, A, Lambda, options{:});
        calls = max(1, floor(c.batchSeconds / max(toc(start), 1e-9)));
        out.seconds = zeros(1, c.repetitions);
        for r = 1:c.repetitions
            start = tic;
            for k = 1:calls
                [f, g] = tarvex_objective(M, A, Lambda, options{:});
            end
            out.seconds(r) = toc(start) / calls;
        end
        out.f = f;
        out.g = g(:)';
    case 'fit'
        M = momentsOf(c);
        Lambda = load1(c, 'Lambda');
        A0 = load1(c, 'A0');
        fitOptions = [{'MaxIterations', c.maxIterations}, options];
        [out.seconds, A, info] = timedTwo(@() tarvex_fit(M, A0, Lambda, fitOptions{:}), c.repetitions, 0);
        out.f = info.f;
        out.iterations = info.iterations;
        out.evaluations = info.evaluations;
        out.gradientNorm = info.gradientNorm;
        out.exitReason = info.exitReason;
    otherwise
        error('mstep_tarvex_side: unknown task %s', c.task);
end
end

function value = load1(c, name)
entry = c.arrays.(name);
fid = fopen(fullfile(c.folder, entry.file), 'r');
value = fread(fid, Inf, 'double');
fclose(fid);
value = reshape(value, entry.shape(:)');
end

% The struct tarvex_moments makes, from the case's sums.
function M = momentsOf(c)
M = struct('dim', c.dim, 'numLag', c.numLag, 'T', c.T, 'centered', false);
for field = {'xtp1_xtp1', 'xtp1_xt', 'xt_xt', 'xtp1_posMeanE', 'xt_posMeanE', 'posCovE'}
    M.(field{1}) = load1(c, field{1});
end
probe = tarvex_moments(zeros(c.dim, 1), zeros(c.dim, 1), zeros(c.dim * c.numLag, 1), ...
                       zeros(c.dim * c.numLag, c.dim * c.numLag, 1), c.dim, c.numLag);
% Any field this version of tarvex_moments adds (and the order of its fields).
for field = fieldnames(probe)'
    if ~isfield(M, field{1})
        M.(field{1}) = probe.(field{1});
    end
end
M = orderfields(M, probe);
end

% Seconds per call of each batch (a batch repeats the call until it lasts
% batchSeconds, counted from a first, untimed call), and the outputs of the
% last call: one output, or two.
function [seconds, result] = timed(work, repetitions, batchSeconds)
[seconds, result] = timedCalls(@() {work()}, repetitions, batchSeconds);
result = result{1};
end

function [seconds, first, second] = timedTwo(work, repetitions, batchSeconds)
[seconds, result] = timedCalls(@() twoOutputs(work), repetitions, batchSeconds);
[first, second] = result{:};
end

function result = twoOutputs(work)
[first, second] = work();
result = {first, second};
end

function [seconds, result] = timedCalls(work, repetitions, batchSeconds)
start = tic;
result = work();
once = toc(start);
calls = 1;
if batchSeconds > 0
    calls = max(1, floor(batchSeconds / max(once, 1e-9)));
end
seconds = zeros(1, repetitions);
for r = 1:repetitions
    start = tic;
    for k = 1:calls
        result = work();
    end
    seconds(r) = toc(start) / calls;
end
end
