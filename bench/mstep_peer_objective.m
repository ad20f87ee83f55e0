function [f, g] = mstep_peer_objective(S, A, Lambda)
%MSTEP_PEER_OBJECTIVE  The summed objective and its gradient from the six sums, in Octave matrix products.
%   [f, g] = mstep_peer_objective(S, A, Lambda)
%   The peer of tarvex_objective for the benchmarks, as an Octave user who
%   knows the six sums would write it, for a symmetric invLambda W (Lambda
%   with its diagonal inverted) and symmetric second moments:
%     f = 1/2 (tr(W R) - 2 tr(Rm' W Atilde) + tr(C Atilde' W Atilde)),
%     R = sum res res', Rm = sum res mu', C = sum posCovE, res = xtp1 - A^K xt,
%   and g by the chain rule through the powers of A. O(numLag^2 dim^3).
K = S.numLag;
dim = size(A, 1);
W = Lambda;
W(1:dim + 1:end) = 1 ./ diag(Lambda);
powers = cell(1, K + 1);
powers{1} = eye(dim);
for k = 1:K
    powers{k + 1} = powers{k} * A;
end
P = powers{K + 1};
Atilde = [powers{1:K}];
PSxx = P * S.xt_xt;
R = S.xtp1_xtp1 - P * S.xtp1_xt' - S.xtp1_xt * P' + PSxx * P';
Rm = S.xtp1_posMeanE - P * S.xt_posMeanE;
WAtilde = W * Atilde;
f = 0.5 * (sum(sum(W .* R)) - 2 * sum(sum(Rm .* WAtilde)) + sum(sum(S.posCovE .* (Atilde' * WAtilde))));
if nargout < 2
    return;
end
C = 0.5 * (S.posCovE + S.posCovE');
GP = W * (PSxx - S.xtp1_xt) + WAtilde * S.xt_posMeanE';   % df/d(A^K)
GAtilde = WAtilde * C - W * Rm;                            % df/dAtilde, block k+1 for A^k
g = zeros(dim);
for r = 0:K - 1
    g = g + powers{r + 1}' * GP * powers{K - r}';
end
for k = 1:K - 1
    Gk = GAtilde(:, k * dim + (1:dim));
    for r = 0:k - 1
        g = g + powers{r + 1}' * Gk * powers{k - r}';
    end
end
end
