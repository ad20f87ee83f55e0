function [H, varargout] = tarvex_hessian(varargin)
%TARVEX_HESSIAN  The exact Hessian of the summed objective with respect to A, from the moments.
%   H = tarvex_hessian(M, A, Lambda)
%   H = tarvex_hessian(M, A, Lambda, 'InvLambda', R, 'Ridge', r, 'Threads', N)
%
%   H is the dim^2 x dim^2 matrix of the second derivatives of
%   f = tarvex_objective(M, A, Lambda) at A, rows and columns in the order of
%   A(:) (entry (i,j) of A is index i + (j-1)*dim):
%
%     H(p, q) = d^2 f / dA(p) dA(q).
%
%   It is exact: assembled from the model's structure (Kronecker-like products
%   of dim x dim matrices, O(numLag^2 * dim^4) operations), not from finite
%   differences. For a symmetric W it is symmetric bit for bit. For a
%   non-symmetric W (the default rule with a non-symmetric Lambda) it is the
%   Jacobian of the g that tarvex_objective returns, which is then not f's
%   gradient: H(p, q) = d g(p) / dA(q), not symmetric in general.
%
%   Standard errors of A. At a joint fit of A and the noise, f is the
%   negative expected complete-data log-likelihood in A, and
%     [A, info] = tarvex_fit(M, A0, Lambda0, 'Noise', 'full');
%     H = tarvex_hessian(M, A, info.Lambda, 'InvLambda', 'inverse');
%     se = reshape(sqrt(diag(inv(H))), size(A));
%   gives standard errors of A's entries from the complete-data information
%   at the M-step: the latent states are taken as known at their posterior
%   moments. They understate the uncertainty of the full EM fit, whose
%   information is the complete-data information less the missing
%   information (Louis, 1982).
%
%   Inputs:
%     M       a struct made by tarvex_moments or tarvex_moments_add.
%     A       dim x dim real double matrix.
%     Lambda  dim x dim real double matrix: W is formed from it by the rule
%             of 'InvLambda'.
%
%   Options (names and values in any case):
%     'InvLambda'  'reciprocalDiagonal' (default): W is Lambda with each
%                  diagonal entry replaced by its reciprocal, the others
%                  kept (the rule of Tarvex; for a diagonal Lambda its
%                  inverse); 'inverse': W = inv(Lambda) through a Cholesky
%                  factorisation, for a full noise covariance (Lambda must
%                  then be symmetric positive definite).
%     'Ridge'      r >= 0, default 0: adds r to every diagonal entry of H
%                  (the Hessian of f + r/2*||A - P||_F^2, as tarvex_fit's
%                  'Ridge' minimises).
%     'Threads'    integer 0..1024, default 1 (0: one per core): the
%                  columns of H are shared out over the workers. The bits
%                  of H do not depend on it.
%
%   H holds dim^4 doubles (1.3 MB at dim 20, 800 MB at dim 100); the call
%   works out the memory it needs first and refuses with Tarvex:tooLarge
%   what does not fit.
%
%   Errors:
%     Tarvex:nrhs           fewer than 3 inputs.
%     Tarvex:nlhs           more than 1 output.
%     Tarvex:badMoments     M is not a struct as tarvex_moments makes it.
%     Tarvex:notRealDouble  A or Lambda is not a real, full double array.
%     Tarvex:badShape       A or Lambda is not dim x dim (dim = M.dim).
%     Tarvex:badLambda      with 'InvLambda', 'inverse': Lambda is not
%                           symmetric positive definite (the message names
%                           the entry or the pivot).
%     Tarvex:badOption      unknown option, a name without a value, or a
%                           value out of range.
%     Tarvex:interrupted    Ctrl-C.
%     Tarvex:tooLarge, Tarvex:outOfMemory, Tarvex:internal as for Tarvex.
%
%   Example:
%     randn('state', 2);
%     dim = 2; numLag = 1; T = 500;
%     Atrue = [0.6 0.2; -0.1 0.5];
%     x = zeros(dim, T + 1);
%     for t = 1:T
%         x(:, t + 1) = Atrue * x(:, t) + 0.3 * randn(dim, 1);
%     end
%     % Fully observed states: the latent part is zero.
%     M = tarvex_moments(x(:, 2:end), x(:, 1:T), zeros(dim, T), zeros(dim, dim, T), dim, numLag);
%     [A, info] = tarvex_fit(M, eye(dim), eye(dim), 'Noise', 'full');
%     H = tarvex_hessian(M, A, info.Lambda, 'InvLambda', 'inverse');
%     se = reshape(sqrt(diag(inv(H))), size(A))
%
%   See also TARVEX_FIT, TARVEX_OBJECTIVE, TARVEX_NOISE, TARVEX_MOMENTS.

% Declared outputs cost Octave less per call than varargout alone; more
% outputs than the function has still reach the module, which ends the call
% in Tarvex:nlhs.
if nargout < 2
    H = Tarvex('hessian', varargin{:});
else
    [H, varargout{1:nargout - 1}] = Tarvex('hessian', varargin{:});
end
end

% Tests run by `test tarvex_hessian` (Octave).
%!shared M, A
%! dim = 2; T = 50;
%! x = reshape(sin(1:dim*(T + 1)), dim, T + 1) + 0.1 * reshape(cos(3 * (1:dim*(T + 1))), dim, T + 1);
%! M = tarvex_moments(x(:, 2:end), x(:, 1:T), zeros(dim, T), zeros(dim, dim, T), dim, 1);
%! A = [0.5 0.1; 0 0.4];
%!test
%! Lambda = [2 0.3; 0.3 1];
%! H = tarvex_hessian(M, A, Lambda, 'InvLambda', 'inverse');
%! assert(H, kron(M.xt_xt, inv(Lambda)), -1e-12);
%! assert(isequal(H, H'));
%! Hr = tarvex_hessian(M, A, Lambda, 'InvLambda', 'inverse', 'Ridge', 2);
%! assert(Hr - H, 2 * eye(4), -1e-12);
%!error id=Tarvex:nlhs [H, extra] = tarvex_hessian(M, A, eye(2));
%!error id=Tarvex:badLambda tarvex_hessian(M, A, [1 2; 2 1], 'InvLambda', 'inverse');
%!error id=Tarvex:badOption tarvex_hessian(M, A, eye(2), 'Ridge', -1);
