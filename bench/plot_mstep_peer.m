% Time against dim for the M-step, Tarvex (from Octave) and the NumPy/SciPy
% peer side by side, from the CSV file bench_mstep_peer writes
% (mstep_peer.csv): one evaluation of f and g (left) and the fit from A0 to
% the same f (right), one core, numLag 3; the peer/Tarvex ratio of each dim
% beside its points. Saved as a PNG; headless (gnuplot toolkit, no window):
%
%   octave-cli bench/plot_mstep_peer.m [mstep_peer.csv [mstep_peer.png]]
1;

args = argv();
csvPath = 'mstep_peer.csv';
pngPath = 'mstep_peer.png';
if numel(args) >= 1
  csvPath = args{1};
end
if numel(args) >= 2
  pngPath = args{2};
end
fid = fopen(csvPath, 'r');
if fid < 0
  error('plot_mstep_peer: cannot open %s', csvPath);
end
header = strsplit(strtrim(fgetl(fid)), ',');
cols = textscan(fid, ['%s' repmat(' %f', 1, numel(header) - 1)], 'Delimiter', ',');
fclose(fid);
table = struct();
for k = 1:numel(header)
  table.(header{k}) = cols{k};
end

warning('off', 'Octave:gnuplot-graphics');
graphics_toolkit('gnuplot');
h = figure('visible', 'off', 'position', [0 0 1300 560]);
tasks = {'evaluate', 'fit'};
titles = {'One evaluation of f and g', 'Fit from A0, stopped by the same rule'};
for p = 1:2
  subplot(1, 2, p);
  rows = strcmp(table.task, tasks{p}) & table.threads == 1;
  [dims, order] = sort(table.dim(rows));
  tarvex = table.tarvex_seconds(rows)(order);
  peer = table.peer_seconds(rows)(order);
  loglog(dims, 1e3 * tarvex, 'o-', 'linewidth', 2, dims, 1e3 * peer, 's-', 'linewidth', 2);
  hold on;
  for k = 1:numel(dims)
    text(dims(k), 1e3 * min(tarvex(k), peer(k)) / 1.6, sprintf('%.2gx', peer(k) / tarvex(k)), ...
         'horizontalalignment', 'center');
  end
  hold off;
  grid on;
  xlabel('dim');
  ylabel('milliseconds');
  legend({'Tarvex (Octave, one thread)', 'NumPy/SciPy peer (one BLAS thread)'}, 'location', 'northwest');
  title(sprintf('%s (numLag 3; peer/Tarvex below)', titles{p}));
end
print(h, pngPath, '-dpng', '-r100');
printf('plot_mstep_peer: wrote %s\n', pngPath);
