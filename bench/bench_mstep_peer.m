function results = bench_mstep_peer(varargin)
%BENCH_MSTEP_PEER  The M-step, Tarvex from Octave against an expert's NumPy and SciPy, side by side.
%   results = bench_mstep_peer('Name', value, ...)
%   Run from the Tarvex folder with the module built (Debian's python3-numpy
%   and python3-scipy installed: bash tools/setup.sh --bench):
%     octave-cli --eval "addpath('out'); addpath('bench'); bench_mstep_peer"
%
%   Both sides run the same tasks on the same data (mstep_peer_data.m) on the
%   same pinned cores, in alternating rounds; every round is a fresh process
%   on each side (a new Octave for Tarvex, a new Python for the peer,
%   mstep_peer.py), which times repeated calls. A task's figure is the median
%   over the rounds of each round's median; the ratio is peer time / Tarvex
%   time (above 1: Tarvex is faster). Before any figure counts, the two sides'
%   results are compared: f and g of an evaluation to 1e-10 relative, the
%   fits' final f to 1e-9 relative, the moments' traces to 1e-12.
%
%   Tasks (numLag 3): the moments at dim 10 and 50 (T 1000); one evaluation of
%   f and g at dim 8 to 100; the fit from A0, both stopped by Tarvex's rule.
%   On one core Tarvex runs with one thread and the peer's BLAS with one; on
%   four cores 'Threads', 4 and four BLAS threads (evaluation and fit at dim 50).
%
%   Options:
%     'Rounds'     rounds per configuration (default 5)
%     'OneCore'    the core of the one-core runs, for taskset (default '2')
%     'FourCores'  the cores of the four-core runs (default '4-7'); '' skips them
%     'Dims'       dims of the evaluation and fit (default [8 12 16 20 30 40 50 64 80 100])
%     'Output'     folder for mstep_peer.csv and mstep_peer.txt ('' writes none;
%                  default '')
%     'Module'     folder of Tarvex.mex and the .m files (default 'out')
%   results is a struct array, one entry per task and configuration.
opts = struct('Rounds', 5, 'OneCore', '2', 'FourCores', '4-7', 'Dims', [8 12 16 20 30 40 50 64 80 100], ...
              'Output', '', 'Module', 'out');
for k = 1:2:numel(varargin)
    if ~isfield(opts, varargin{k})
        error('bench_mstep_peer: unknown option %s', varargin{k});
    end
    opts.(varargin{k}) = varargin{k + 1};
end
benchDir = fileparts(mfilename('fullpath'));
moduleDir = make_absolute_filename(opts.Module);
python = '/usr/bin/python3';
[status, text] = system([python ' -c "import numpy, scipy"']);
if status ~= 0
    error('bench_mstep_peer: %s has no NumPy/SciPy (Debian: python3-numpy python3-scipy): %s', python, text);
end

folder = tempname();
cleanup = onCleanup(@() confirmedRemove(folder));
plan = struct('momentsDims', [10 50], 'momentsSteps', 1000, 'objectiveDims', opts.Dims, 'repetitions', 7, ...
              'batchSeconds', 0.02, 'stop', tarvex_stop_rule());
fprintf('Writing the data of both sides to %s ...\n', folder);
cases = mstep_peer_data(folder, plan);

configurations = struct('cores', opts.OneCore, 'threads', 1, 'pattern', '.');
if ~isempty(opts.FourCores)
    configurations(2) = struct('cores', opts.FourCores, 'threads', 4, 'pattern', '^(evaluate|fit)_dim50$');
end
results = struct('task', {}, 'name', {}, 'dim', {}, 'threads', {}, 'tarvex', {}, 'peer', {}, 'ratio', {}, ...
                 'tarvexSpread', {}, 'peerSpread', {}, 'agreement', {});
for config = configurations
    names = cellfun(@(p) caseName(p), cases, 'UniformOutput', false);
    chosen = cases(~cellfun(@isempty, regexp(names, config.pattern, 'once')));
    list = strjoin(cellfun(@(p) ['''' p ''''], chosen, 'UniformOutput', false), ', ');
    tarvexCommand = sprintf(['taskset -c %s octave-cli --no-gui --norc -q --eval "addpath(''%s''); ' ...
                             'addpath(''%s''); mstep_tarvex_side(%d, %s)"'], config.cores, benchDir, moduleDir, ...
                            config.threads, strrep(list, '"', '\"'));
    peerCommand = sprintf(['taskset -c %s env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=%d ' ...
                           'OMP_NUM_THREADS=%d %s %s %s'], config.cores, config.threads, config.threads, python, ...
                          fullfile(benchDir, 'mstep_peer.py'), strjoin(chosen, ' '));
    tarvexRounds = cell(1, opts.Rounds);
    peerRounds = cell(1, opts.Rounds);
    for r = 1:opts.Rounds
        fprintf('%d thread(s) on cores %s, round %d of %d\n', config.threads, config.cores, r, opts.Rounds);
        if mod(r, 2) == 1
            tarvexRounds{r} = runSide(tarvexCommand);
            peerRounds{r} = runSide(peerCommand);
        else
            peerRounds{r} = runSide(peerCommand);
            tarvexRounds{r} = runSide(tarvexCommand);
        end
    end
    for k = 1:numel(tarvexRounds{1})
        t = cellfun(@(round) median(round{k}.seconds), tarvexRounds);
        p = cellfun(@(round) median(round{k}.seconds), peerRounds);
        entry = struct('task', tarvexRounds{1}{k}.task, 'name', tarvexRounds{1}{k}.name, ...
                       'dim', sscanf(regexprep(tarvexRounds{1}{k}.name, '.*dim', ''), '%d'), ...
                       'threads', config.threads, 'tarvex', median(t), 'peer', median(p), ...
                       'ratio', median(p) / median(t), 'tarvexSpread', (max(t) - min(t)) / median(t), ...
                       'peerSpread', (max(p) - min(p)) / median(p), ...
                       'agreement', agreement(tarvexRounds{1}{k}, peerRounds{1}{k}));
        results(end + 1) = entry; %#ok<AGROW>
    end
end
report(results, opts.Output);
end

function name = caseName(path)
[~, name] = fileparts(path);
end

function outs = runSide(command)
[status, text] = system(command);
if status ~= 0
    error('bench_mstep_peer: the command failed (%d):\n%s\n%s', status, command, text);
end
lines = strsplit(text, "\n");
outs = {};
for k = 1:numel(lines)
    if ~isempty(lines{k}) && lines{k}(1) == '{'
        outs{end + 1} = jsondecode(lines{k}); %#ok<AGROW>
    end
end
end

% How far apart the two sides' results are; an error where they disagree.
function gap = agreement(t, p)
switch t.task
    case 'moments'
        gap = max(abs(t.posCovE_trace - p.posCovE_trace) / abs(p.posCovE_trace), ...
                  abs(t.xt_xt_trace - p.xt_xt_trace) / abs(p.xt_xt_trace));
        limit = 1e-12;
    case 'evaluate'
        gap = max(abs(t.f - p.f) / abs(p.f), max(abs(t.g(:) - p.g(:))) / max(abs(p.g(:))));
        limit = 1e-10;
    case 'fit'
        gap = abs(t.f - p.f) / abs(p.f);
        limit = 1e-9;
end
if ~(gap <= limit)
    error('bench_mstep_peer: %s: Tarvex and the peer disagree by %.3g (limit %.0e)', t.name, gap, limit);
end
end

function report(results, output)
lines = {sprintf('%-16s %7s %12s %12s %8s %9s %9s %9s', 'task', 'threads', 'Tarvex s', 'peer s', 'ratio', ...
                 'spread T', 'spread P', 'agree')};
for r = results
    lines{end + 1} = sprintf('%-16s %7d %12.4g %12.4g %8.2f %9.2f %9.2f %9.1e', r.name, r.threads, r.tarvex, ...
                             r.peer, r.ratio, r.tarvexSpread, r.peerSpread, r.agreement); %#ok<AGROW>
end
text = strjoin(lines, "\n");
printf('%s\n', text);
if isempty(output)
    return;
end
if ~exist(output, 'dir')
    mkdir(output);
end
fid = fopen(fullfile(output, 'mstep_peer.txt'), 'w');
fprintf(fid, '%s\n', text);
fclose(fid);
fid = fopen(fullfile(output, 'mstep_peer.csv'), 'w');
fprintf(fid, 'task,dim,threads,tarvex_seconds,peer_seconds,ratio,tarvex_spread,peer_spread,agreement\n');
for r = results
    fprintf(fid, '%s,%d,%d,%.6g,%.6g,%.4f,%.4f,%.4f,%.3g\n', r.task, r.dim, r.threads, r.tarvex, r.peer, ...
            r.ratio, r.tarvexSpread, r.peerSpread, r.agreement);
end
fclose(fid);
end

function confirmedRemove(folder)
if exist(folder, 'dir')
    confirm_recursive_rmdir(false, 'local');
    rmdir(folder, 's');
end
end
