function S = mstep_peer_moments(xtp1, xt, posMeanE, posCovE, dim, numLag)
%MSTEP_PEER_MOMENTS  The six sums of the M-step in plain Octave (BLAS products over all steps).
%   S = mstep_peer_moments(xtp1, xt, posMeanE, posCovE, dim, numLag)
%   The peer of tarvex_moments for the benchmarks: the fields of its struct,
%   each a matrix product over all T steps (or sum(posCovE, 3)).
T = size(xt, 2);
xtp1 = xtp1(:, 1:T);
posMeanE = posMeanE(:, 1:T);
S = struct('dim', dim, 'numLag', numLag, 'T', T, ...
           'xtp1_xtp1', xtp1 * xtp1', 'xtp1_xt', xtp1 * xt', 'xt_xt', xt * xt', ...
           'xtp1_posMeanE', xtp1 * posMeanE', 'xt_posMeanE', xt * posMeanE', ...
           'posCovE', sum(posCovE(:, :, 1:T), 3));
end
