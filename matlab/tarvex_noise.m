function [Lambda, varargout] = tarvex_noise(varargin)
%TARVEX_NOISE  The maximum-likelihood noise covariance Lambda at A, from the moments.
%   Lambda = tarvex_noise(M, A)
%   Lambda = tarvex_noise(M, A, 'Form', F, 'Threads', N)
%
%   The noise update of an EM M-step: for the steps whose moments M holds
%   (tarvex_moments), with A fixed,
%
%     Lambda = S(A) / M.T,
%     S(A)   = sum over t of E[(xtp1 - A^numLag*xt - Atilde*e) * (...)']
%            = R - Rm*Atilde' - Atilde*Rm' + Atilde*C*Atilde',
%
%   with res = xtp1(:,t) - A^numLag*xt(:,t), R = sum of res*res', Rm = sum of
%   res*posMeanE(:,t)', C = sum of posCovE(:,:,t) (the second moments of the
%   latent vector e) and Atilde = [A^0 ... A^(numLag-1)]. It is formed from
%   M's sums in O(numLag^2 * dim^3) operations, whatever T is. With M made
%   from step weights, M.T is the sum of the weights.
%
%   Lambda is symmetric bit for bit and positive definite, so that
%   W = inv(Lambda) exists ('InvLambda', 'inverse' of tarvex_objective,
%   tarvex_fit and tarvex_hessian). Where rounding or moments that cannot be
%   second moments leave S(A)/M.T indefinite, its eigenvalues ('full') or
%   diagonal entries ('diagonal') below a floor are raised to the floor,
%   with the warning Tarvex:noiseFloor (it says how many and the floor). The
%   floor is 1e-12 times the mean of Lambda's diagonal; where that Lambda
%   still has no finite inverse, the floor is raised tenfold at a time, at
%   most to the mean diagonal itself.
%
%   The joint fit tarvex_fit(M, A0, Lambda0, 'Noise', F) alternates this
%   update with the fit of A; at its answer Lambda = tarvex_noise(M, A, 'Form',
%   F) holds bit for bit.
%
%   Inputs:
%     M       a struct made by tarvex_moments or tarvex_moments_add.
%     A       dim x dim real double matrix.
%
%   Options (names and values in any case):
%     'Form'     'diagonal' (default): the diagonal of S(A)/M.T, zeros off
%                the diagonal; 'full': the whole symmetric matrix.
%     'Threads'  integer 0..1024, default 1 (0: one per core): the larger
%                products of S(A) are split over the workers where a share
%                is worth a worker (from about dim 60). The bits of Lambda
%                do not depend on it.
%
%   Warning:
%     Tarvex:noiseFloor     entries or eigenvalues were raised to the floor.
%
%   Errors:
%     Tarvex:nrhs           fewer than 2 inputs.
%     Tarvex:nlhs           more than 1 output.
%     Tarvex:badMoments     M is not a struct as tarvex_moments makes it.
%     Tarvex:notRealDouble  A is not a real, full double array.
%     Tarvex:badShape       A is not dim x dim (dim = M.dim).
%     Tarvex:badOption      unknown option, a name without a value, or a
%                           value out of range.
%     Tarvex:noiseFailed    no covariance can be formed: M.T is 0 (no steps),
%                           M or A hold a NaN or an infinity, or S(A) has no
%                           positive diagonal (no residual at all, or moments
%                           that are not second moments).
%     Tarvex:tooLarge, Tarvex:outOfMemory, Tarvex:internal as for Tarvex.
%
%   Example:
%     randn('state', 1);
%     dim = 3; numLag = 2; T = 400; dimE = dim * numLag;
%     x = randn(dim, T + 1);
%     posMeanE = 0.1 * randn(dimE, T);
%     posCovE = zeros(dimE, dimE, T);
%     for t = 1:T
%         posCovE(:, :, t) = 0.01 * eye(dimE) + posMeanE(:, t) * posMeanE(:, t)';
%     end
%     M = tarvex_moments(x(:, 2:end), x(:, 1:T), posMeanE, posCovE, dim, numLag);
%     A = 0.3 * eye(dim);
%     Lambda = tarvex_noise(M, A, 'Form', 'full');
%     [f, g] = tarvex_objective(M, A, Lambda, 'InvLambda', 'inverse');
%
%   See also TARVEX_FIT, TARVEX_MOMENTS, TARVEX_OBJECTIVE, TARVEX_HESSIAN.

% Declared outputs cost Octave less per call than varargout alone; more
% outputs than the function has still reach the module, which ends the call
% in Tarvex:nlhs.
if nargout < 2
    Lambda = Tarvex('noise', varargin{:});
else
    [Lambda, varargout{1:nargout - 1}] = Tarvex('noise', varargin{:});
end
end

% Tests run by `test tarvex_noise` (Octave).
%!shared M, A
%! dim = 2; T = 50;
%! x = reshape(sin(1:dim*(T + 1)), dim, T + 1) + 0.1 * reshape(cos(3 * (1:dim*(T + 1))), dim, T + 1);
%! M = tarvex_moments(x(:, 2:end), x(:, 1:T), zeros(dim, T), zeros(dim, dim, T), dim, 1);
%! A = [0.5 0.1; 0 0.4];
%!test
%! Lambda = tarvex_noise(M, A, 'Form', 'full');
%! S = M.xtp1_xtp1 - A * M.xtp1_xt' - M.xtp1_xt * A' + A * M.xt_xt * A';
%! assert(Lambda, S / M.T, -1e-12);
%! assert(isequal(Lambda, Lambda'));
%! assert(tarvex_noise(M, A), diag(diag(Lambda)));
%!error id=Tarvex:nlhs [L, extra] = tarvex_noise(M, A);
%!error id=Tarvex:badOption tarvex_noise(M, A, 'Form', 'fixed');
%!error id=Tarvex:noiseFailed tarvex_noise(M, NaN(2));
