% Time per step against dim, one line per engine (reference, exact, adjoint),
% from the CSV file that tarvex_engine_benchmark writes (--csv=FILE), and,
% when its thread CSV (--threads-csv=FILE) is given or lies beside the first
% as engine_threads.csv, a second panel: each engine's speedup against one
% thread, of the mean call (solid) and of the fastest call (dashed), beside
% the machine's own ceiling measured in the same run (N copies of the peak
% kernel, likewise). Saved as a PNG; headless (gnuplot toolkit, no window):
%
%   octave-cli bench/plot_scaling.m [engine_scaling.csv [scaling.png [engine_threads.csv]]]
%
% Dashed guides in each engine's colour show the expected growth, drawn
% through the engine's largest dim: dim^7 for the reference, dim^4 for the
% exact engine and dim^3 for the adjoint engine.
1;

function table = read_csv_columns(path, required)
  % The columns of a CSV file with a header and a first text column, as a
  % struct of column vectors (the first column as a cell array of strings).
  fid = fopen(path, 'r');
  if fid < 0
    error('plot_scaling: cannot open %s', path);
  end
  header = strsplit(strtrim(fgetl(fid)), ',');
  missing = setdiff(required, header);
  if ~isempty(missing)
    fclose(fid);
    error('plot_scaling: %s lacks the column(s) %s', path, strjoin(missing, ', '));
  end
  cols = textscan(fid, ['%s' repmat(' %f', 1, numel(header) - 1)], 'Delimiter', ',');
  fclose(fid);
  table = struct();
  for k = 1:numel(header)
    table.(header{k}) = cols{k};
  end
  if isempty(cols{1})
    error('plot_scaling: no rows in %s', path);
  end
end

args = argv();
csvPath = 'engine_scaling.csv';
pngPath = 'scaling.png';
if numel(args) >= 1, csvPath = args{1}; end
if numel(args) >= 2, pngPath = args{2}; end
threadsPath = fullfile(fileparts(csvPath), 'engine_threads.csv');
if numel(args) >= 3
  threadsPath = args{3};
  if ~exist(threadsPath, 'file')
    error('plot_scaling: cannot open %s', threadsPath);
  end
end
withThreads = exist(threadsPath, 'file') == 2;

scaling = read_csv_columns(csvPath, {'engine', 'dim', 'numLag', 'seconds_per_step'});
engine = scaling.engine;
dim = scaling.dim;
numLag = scaling.numLag;
perStep = scaling.seconds_per_step;

% Plotting order, growth of the guide and colour per engine; engines not
% listed here are drawn too, without a guide.
known = {'reference', 'exact', 'adjoint'};
growths = [7, 4, 3];
colours = [0.85 0.33 0.10; 0.00 0.45 0.74; 0.47 0.67 0.19];
markers = {'o-', 's-', '^-', 'd-', 'v-'};
names = [known(ismember(known, engine)), setdiff(unique(engine)', known)];

warning('off', 'Octave:gnuplot-graphics');
graphics_toolkit('gnuplot');
if withThreads
  h = figure('visible', 'off', 'position', [0 0 1300 560]);
  subplot(1, 2, 1);
else
  h = figure('visible', 'off', 'position', [0 0 800 600]);
end
hold on;
labels = {};
for k = 1:numel(names)
  sel = strcmp(engine, names{k});
  [d, order] = sort(dim(sel));
  t = perStep(sel);
  t = t(order);
  slot = find(strcmp(known, names{k}), 1);
  if isempty(slot)
    colour = [0.3 0.3 0.3];
  else
    colour = colours(slot, :);
  end
  plot(d, t, markers{mod(k - 1, numel(markers)) + 1}, 'Color', colour, 'LineWidth', 1.5, 'MarkerSize', 4);
  labels{end + 1} = names{k};
  if ~isempty(slot)
    plot(d, t(end) * (d / d(end)) .^ growths(slot), '--', 'Color', colour, 'LineWidth', 0.75);
    labels{end + 1} = sprintf('dim^%d', growths(slot));
  end
end
set(gca, 'xscale', 'log', 'yscale', 'log');
xlim([min(dim) * 0.9, max(dim) * 1.1]);
ticks = 2 .^ (floor(log2(min(dim))):floor(log2(max(dim))));
ticks = unique([ticks, max(dim)]);
set(gca, 'xtick', ticks, 'xticklabel', arrayfun(@num2str, ticks, 'UniformOutput', false));
xlabel('dim');
ylabel('seconds per step');
title(sprintf('Tarvex engines, time per step (numLag %d)', numLag(1)));
legend(labels, 'location', 'southeast');
grid on;

if withThreads
  threads = read_csv_columns(threadsPath, {'engine', 'dim', 'threads', 'speedup', 'ceiling'});
  hasFastest = isfield(threads, 'speedup_fastest') && isfield(threads, 'ceiling_fastest');
  subplot(1, 2, 2);
  hold on;
  counts = unique(threads.threads)';
  % The ceiling is the same machine figure on every row of a thread count.
  ceilingOf = @(column) arrayfun(@(n) column(find(threads.threads == n, 1)), counts);
  ceiling = ceilingOf(threads.ceiling);
  plot(counts, counts, ':', 'Color', [0.5 0.5 0.5], 'LineWidth', 1);
  plot(counts, ceiling, 'k-', 'LineWidth', 2);
  plot(counts, 0.9 * ceiling, '-.', 'Color', [0.45 0.45 0.45], 'LineWidth', 1);
  threadLabels = {'N x', 'machine ceiling (peak kernel), mean run', '0.9 x ceiling (mean run)'};
  if hasFastest
    plot(counts, ceilingOf(threads.ceiling_fastest), 'k--', 'LineWidth', 1);
    threadLabels{end + 1} = 'machine ceiling, fastest run';
  end
  shapeOf = strcat(threads.engine, {' dim '}, arrayfun(@num2str, threads.dim, 'UniformOutput', false));
  shapes = unique(shapeOf);
  for k = 1:numel(shapes)
    sel = strcmp(shapeOf, shapes{k});
    [n, order] = sort(threads.threads(sel));
    slot = find(strcmp(known, threads.engine(find(sel, 1))), 1);
    colour = [0.3 0.3 0.3];
    if ~isempty(slot)
      colour = colours(slot, :);
    end
    speedup = threads.speedup(sel);
    plot(n, speedup(order), markers{mod(k - 1, numel(markers)) + 1}, 'Color', colour, 'LineWidth', 1.5, ...
         'MarkerSize', 5);
    threadLabels{end + 1} = [shapes{k} ', mean call'];
    if hasFastest
      fastest = threads.speedup_fastest(sel);
      plot(n, fastest(order), [markers{mod(k - 1, numel(markers)) + 1}(1) '--'], 'Color', colour, ...
           'LineWidth', 1, 'MarkerSize', 5);
      threadLabels{end + 1} = [shapes{k} ', fastest call'];
    end
  end
  set(gca, 'xscale', 'linear', 'yscale', 'linear', 'xtick', counts, 'ytick', counts);
  xlim([0.8, max(counts) * 1.05]);
  ylim([0, max(counts) * 1.05]);
  xlabel('threads');
  ylabel('speedup against one thread');
  title(sprintf('Whole calls, T %d (numLag %d), and the machine''s ceiling', threads.T(1), threads.numLag(1)));
  legend(threadLabels, 'location', 'northwest');
  grid on;
end
print(h, pngPath, '-dpng', '-r100');
printf('plot_scaling: wrote %s\n', pngPath);
