function varargout = tarvex_objective(varargin)
%TARVEX_OBJECTIVE  The objective of Tarvex and its gradient, summed over the steps, from the moments.
%   f = tarvex_objective(M, A, Lambda)
%   [f, g] = tarvex_objective(M, A, Lambda)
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
%   Lambda as Tarvex builds it (each diagonal entry replaced by its
%   reciprocal, the rest kept). numLag 2 and a non-symmetric W are treated as
%   Tarvex's engines treat them, so g = sum(Tarvex(..., A, ..., Lambda), 3)
%   up to rounding. The cost is O(numLag^2 * dim^3), with no T in it; f comes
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
%   magnitude (their means) to the residuals'. Measured on states of mean r
%   with residuals and latent moments of size 1: f agrees to about
%   1e-17*r^2 relative and g to about 1e-14*r, that is 1e-14 and 1e-13 at
%   r = 100, 1e-10 and 1e-11 at r = 1e4, only 1e-6 and 1e-9 at r = 1e6.
%   Where the means dwarf the residuals, measure the states from a fixed
%   offset if the model allows it, or sum the per-step results with
%   Tarvex(..., 'Sum', true).
%
%   NaN or Inf in M or A, or a zero on Lambda's diagonal, give NaN or Inf in
%   f and g, as in Tarvex; they are no error.
%
%   Inputs:
%     M       a struct made by tarvex_moments or tarvex_moments_add.
%     A       dim x dim real double matrix.
%     Lambda  dim x dim real double matrix.
%
%   Errors:
%     Tarvex:nrhs           not 3 inputs.
%     Tarvex:nlhs           more than 2 outputs.
%     Tarvex:badMoments     M is not a struct as tarvex_moments makes it.
%     Tarvex:notRealDouble  A or Lambda is not a real, full double array.
%     Tarvex:badShape       A or Lambda is not dim x dim (dim = M.dim).
%     Tarvex:tooLarge, Tarvex:outOfMemory, Tarvex:internal as for Tarvex.
%
%   See also TARVEX_MOMENTS, TARVEX_FIT, TARVEX.

% varargout, so that more outputs than the function has reach the module,
% which ends the call in Tarvex:nlhs (declared outputs would end it in the
% host's own error before the module runs).
[varargout{1:max(1, nargout)}] = Tarvex('objective', varargin{:});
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
