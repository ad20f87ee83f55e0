% Time per step against dim, one line per engine, from the CSV file that
% tarvex_engine_benchmark writes (--csv=FILE), saved as a PNG. Headless:
%
%   octave-cli bench/plot_scaling.m [exact_scaling.csv [scaling.png]]
%
% Dashed guides show the expected growth: dim^4 for the exact engine and
% dim^7 for the reference, drawn through each engine's largest dim.
1;

args = argv();
csvPath = 'exact_scaling.csv';
pngPath = 'scaling.png';
if numel(args) >= 1, csvPath = args{1}; end
if numel(args) >= 2, pngPath = args{2}; end

fid = fopen(csvPath, 'r');
if fid < 0
  error('plot_scaling: cannot open %s', csvPath);
end
fgetl(fid);  % header: engine,dim,numLag,T,seconds_per_step,exact_madds_per_step
cols = textscan(fid, '%s %f %f %f %f %f', 'Delimiter', ',');
fclose(fid);
engine = cols{1};
dim = cols{2};
numLag = cols{3};
perStep = cols{5};
if isempty(dim)
  error('plot_scaling: no rows in %s', csvPath);
end

warning('off', 'Octave:gnuplot-graphics');
graphics_toolkit('gnuplot');
h = figure('visible', 'off');
hold on;
names = unique(engine);
styles = {'o-', 's-', '^-', 'd-', 'v-'};
labels = {};
for k = 1:numel(names)
  sel = strcmp(engine, names{k});
  d = dim(sel);
  t = perStep(sel);
  [d, order] = sort(d);
  t = t(order);
  plot(d, t, styles{mod(k - 1, numel(styles)) + 1}, 'LineWidth', 1.5);
  labels{end + 1} = names{k};
  growth = 4;
  if strcmp(names{k}, 'reference'), growth = 7; end
  plot(d, t(end) * (d / d(end)) .^ growth, '--', 'Color', [0.5 0.5 0.5]);
  labels{end + 1} = sprintf('dim^%d', growth);
end
set(gca, 'xscale', 'log', 'yscale', 'log');
xlabel('dim');
ylabel('seconds per step');
title(sprintf('Tarvex engines, time per step (numLag %d)', numLag(1)));
legend(labels, 'location', 'northwest');
grid on;
print(h, pngPath, '-dpng', '-r100');
printf('plot_scaling: wrote %s\n', pngPath);
