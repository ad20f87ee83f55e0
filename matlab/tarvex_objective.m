function [f, g, varargout] = tarvex_objective(varargin)
%TARVEX_OBJECTIVE  The objective of Tarvex and its gradient, summed over the steps, from the moments.
%   f = tarvex_objective(M, A, Lambda)
%   [f, g] = tarvex_objective(M, A, Lambda)
%   [f, g] = tarvex_objective(M, A, Lambda, 'InvLambda', R, 'Threads', N)
%
%   f is the sum over the steps of Tarvex's objective f_t and g (dim x dim)
%   the sum of its gradients gradA(:,:,t), for the steps whose moments M
%   holds (see tarvex_moments):
%
%     f = sum over t of 1/2 * ( res'*W*res - 2*res'*W*Atilde*mu
%                               + trace(C*Atilde'*W*Atilde) )
%
%   with res = xtp1(:,t) - A^numLag*xt(:,t), Atilde = [A^0 ... A^(numLag-1)],
%   mu = posMeanE(:,t), C = posCovE(:,:,t) and W = invLambda, built from
%   Lambda by the rule of 'InvLambda': by default as Tarvex builds it (each
%   diagonal entry replaced by its reciprocal, the rest kept). numLag 2 and a
%   non-symmetric W are treated as Tarvex's engines treat them, so
%   g = sum(Tarvex(..., A, ..., Lambda), 3) up to rounding. The cost is O(numLag^2 * dim^3), with no T in it; f comes
%   first and g second, as optimisers take them:
%     fminunc(@(a) tarvex_objective(M, a, Lambda), A0, ...
%             optimset('GradObj', 'on'))                      % Octave
%     fminunc(@(a) tarvex_objective(M, a, Lambda), A0, optimoptions('fminunc', ...
%             'SpecifyObjectiveGradient', true))              % MATLAB
%
%   f is the expected squared error (halved) only when the posCovE that M
%   was made from held the second moment E[e*e'] = covariance +
%   posMeanE(:,t)*posMeanE(:,t)' (tarvex_moments, 'Centered', true, makes it
%   from covariances).
%
%   Accuracy: the summed form subtracts large sums (sum of xtp1*xtp1' against
%   A^numLag times sum of xt*xtp1', and the like), so its agreement with the
%   sum of Tarvex's per-step values depends on the ratio r of the states'
%   magnitude (their means) to the residuals'. Measured against a
%   long-double per-step reference (dim 2 and 4, T 400 and 3000, numLag 1 to
%   3, states of mean r, residuals and latent moments of size 1, at the A
%   that made the data, r from 1 to 1e6): f within 1.5e-15*r^2 relative and
%   g within 2e-13*r of its largest entry (at dim 4 to 10 below 6e-17*r^2 and
%   1e-14*r). So at r = 1e4 f keeps about 7 digits and g 9, at r = 1e6 f
%   about 3. For a non-symmetric W (the per-step formulas) the same within a
%   factor 1.5. Where the means dwarf the residuals, measure the states from
%   a fixed offset if the model allows it, or sum the per-step results with
%   Tarvex(..., 'Sum', true).
%
%   NaN or Inf in M, A or W (a zero on Lambda's diagonal gives an infinite
%   W) are no error: f and g then have the NaN/Inf pattern of the per-step
%   sums of Tarvex. A NaN anywhere, or an infinity in A, W or the sums of the
%   states and means, makes f and every entry of g NaN; infinities in the
%   posCovE sum alone give f and each entry the infinity, or the NaN, that
%   the per-step trace with posCovE gives. (One case the moments cannot
%   tell: an infinite state or mean whose terms all have one sign gives the
%   per-step f an infinity where this gives NaN.) With the default rule, f and g
%   are the sums of the per-step values for any Lambda (an indefinite or
%   non-symmetric W included), as Tarvex computes them; tarvex_fit needs a
%   symmetric positive definite W.
%
%   Inputs:
%     M       a struct made by tarvex_moments or tarvex_moments_add.
%     A       dim x dim real double matrix.
%     Lambda  dim x dim real double matrix.
%
%   Options (names and values in any case):
%     'InvLambda'  'reciprocalDiagonal' (default): W is Lambda with each
%                  diagonal entry replaced by its reciprocal and the
%                  off-diagonal entries kept, the rule of the eight-input
%                  Tarvex call (for a diagonal Lambda, its inverse).
%                  'inverse': W = inv(Lambda) through a Cholesky
%                  factorisation, exactly symmetric, for a full noise
%                  covariance (tarvex_noise(..., 'Form', 'full')); Lambda
%                  must then be symmetric positive definite. For a diagonal
%                  Lambda both rules give the same W, bit for bit.
%     'Threads'    integer 0..1024, default 1 (0: one per core): the
%                  products of the evaluation are split over the workers
%                  where a share is worth a worker (from about dim 40 at
%                  numLag 3). The bits of f and g do not depend on it.
%
%   Warning:
%     Tarvex:negativeObjective  f is negative beyond rounding for a symmetric
%                  positive definite W. f is half an expected squared norm
%                  and cannot be negative with valid moments: posCovE then
%                  did not hold second moments (covariances, say; see
%                  tarvex_moments' 'Centered'). Beyond rounding means
%                  f < -1e-8 * (s0 + |fA|), s0 the size of f's terms at
%                  A = 0 (half of |tr(W*M.xtp1_xtp1)| + 2|tr(W*Q)| +
%                  |tr(W*C)|, Q and C the first dim columns of
%                  M.xtp1_posMeanE and the first dim x dim block of
%                  M.posCovE) and fA the part of f that depends on A (f
%                  of the moments without xtp1 and the first latent block),
%                  eight orders of magnitude above the summed form's rounding.
%
%   Errors:
%     Tarvex:nrhs           fewer than 3 inputs.
%     Tarvex:nlhs           more than 2 outputs.
%     Tarvex:badMoments     M is not a struct as tarvex_moments makes it.
%     Tarvex:notRealDouble  A or Lambda is not a real, full double array.
%     Tarvex:badShape       A or Lambda is not dim x dim (dim = M.dim).
%     Tarvex:badLambda      with 'InvLambda', 'inverse': Lambda is not
%                           symmetric positive definite (the message names
%                           the entry or the pivot).
%     Tarvex:badOption      unknown option, a name without a value, or a
%                           value out of range.
%     Tarvex:tooLarge, Tarvex:outOfMemory, Tarvex:internal as for Tarvex.
%
%   Example:
%     randn('state', 3);
%     dim = 3; numLag = 2; T = 300; dimE = dim * numLag;
%     x = randn(dim, T + 1);
%     posMeanE = 0.1 * randn(dimE, T);
%     posCovE = zeros(dimE, dimE, T);
%     for t = 1:T
%         posCovE(:, :, t) = 0.01 * eye(dimE) + posMeanE(:, t) * posMeanE(:, t)';
%     end
%     M = tarvex_moments(x(:, 2:end), x(:, 1:T), posMeanE, posCovE, dim, numLag);
%     Lambda = [1 0.2 0; 0.2 1 0; 0 0 2];
%     [f, g] = tarvex_objective(M, 0.3 * eye(dim), Lambda, 'InvLambda', 'inverse');
%
%   See also TARVEX_MOMENTS, TARVEX_FIT, TARVEX_NOISE, TARVEX_HESSIAN, TARVEX.

% Declared outputs cost Octave less per call than varargout alone; more
% outputs than the function has still reach the module, which ends the call
% in Tarvex:nlhs.
if nargout < 2
    f = Tarvex('objective', varargin{:});
elseif nargout == 2
    [f, g] = Tarvex('objective', varargin{:});
else
    [f, g, varargout{1:nargout - 2}] = Tarvex('objective', varargin{:});
end
end

% Tests run by `test tarvex_objective` (Octave): more outputs than it has end in Tarvex:nlhs.
%!shared data, M
%! dim = 3; numLag = 2; T = 5; dimE = dim * numLag;
%! data = {reshape(cos(1:dim*T), dim, T), reshape(sin(1:dim*T), dim, T), ...
%!         reshape(sin(0.5 * (1:dimE*T)), dimE, T), repmat(eye(dimE), [1 1 T]), dim, numLag};
%! M = tarvex_moments(data{:});
%!test
%! [f, g] = tarvex_objective(M, 0.1 * eye(3), eye(3));
%! assert(size(g), [3 3]);
%!error id=Tarvex:nlhs [f, g, extra] = tarvex_objective(M, 0.1 * eye(3), eye(3));
