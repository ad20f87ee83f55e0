% Time per step against dim, one line per engine (reference, exact, adjoint),
% from the CSV file that tarvex_engine_benchmark writes (--csv=FILE), saved as
% a PNG, log-log. Headless (gnuplot toolkit, no window):
%
%   octave-cli bench/plot_scaling.m [engine_scaling.csv [scaling.png]]
%
% Dashed guides in each engine's colour show the expected growth, drawn
% through the engine's largest dim: dim^7 for the reference, dim^4 for the
% exact engine and dim^3 for the adjoint engine.
1;

args = argv();
csvPath = 'engine_scaling.csv';
pngPath = 'scaling.png';
if numel(args) >= 1, csvPath = args{1}; end
if numel(args) >= 2, pngPath = args{2}; end

fid = fopen(csvPath, 'r');
if fid < 0
  error('plot_scaling: cannot open %s', csvPath);
end
% Header: engine,dim,numLag,T,seconds_per_step,... (later columns are counts).
header = strsplit(strtrim(fgetl(fid)), ',');
columns = @(name) find(strcmp(header, name), 1);
if isempty(columns('engine')) || isempty(columns('dim')) || isempty(columns('seconds_per_step'))
  fclose(fid);
  error('plot_scaling: %s lacks the engine, dim or seconds_per_step column', csvPath);
end
cols = textscan(fid, ['%s' repmat(' %f', 1, numel(header) - 1)], 'Delimiter', ',');
fclose(fid);
engine = cols{columns('engine')};
dim = cols{columns('dim')};
numLag = cols{columns('numLag')};
perStep = cols{columns('seconds_per_step')};
if isempty(dim)
  error('plot_scaling: no rows in %s', csvPath);
end

% Plotting order, growth of the guide and colour per engine; engines not
% listed here are drawn too, without a guide.
known = {'reference', 'exact', 'adjoint'};
growths = [7, 4, 3];
colours = [0.85 0.33 0.10; 0.00 0.45 0.74; 0.47 0.67 0.19];
markers = {'o-', 's-', '^-', 'd-', 'v-'};
names = [known(ismember(known, engine)), setdiff(unique(engine)', known)];

warning('off', 'Octave:gnuplot-graphics');
graphics_toolkit('gnuplot');
h = figure('visible', 'off', 'position', [0 0 800 600]);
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
ticks = 2 .^ (floor(log2(min(dim))):ceil(log2(max(dim))));
set(gca, 'xtick', ticks, 'xticklabel', arrayfun(@num2str, ticks, 'UniformOutput', false));
xlabel('dim');
ylabel('seconds per step');
title(sprintf('Tarvex engines, time per step (numLag %d)', numLag(1)));
legend(labels, 'location', 'southeast');
grid on;
print(h, pngPath, '-dpng', '-r100');
printf('plot_scaling: wrote %s\n', pngPath);
