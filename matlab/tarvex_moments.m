function varargout = tarvex_moments(varargin)
%TARVEX_MOMENTS  The sums over the time steps through which the summed objective depends on the data.
%   M = tarvex_moments(xtp1, xt, posMeanE, posCovE, dim, numLag)
%   M = tarvex_moments(..., 'Threads', N, 'Centered', C)
%
%   One pass over the data of a Tarvex call. Summed over the steps, the
%   objective of Tarvex and its gradient depend on xtp1, xt, posMeanE and
%   posCovE only through six sums; afterwards tarvex_objective and tarvex_fit
%   evaluate in O(numLag^2 * dim^3) operations, whatever T is.
%
%   Inputs: those of Tarvex without A and Lambda, with the same checks, the
%   same error identifiers and the same reading of T (the second dimension of
%   xt; columns of xtp1 and posMeanE and pages of posCovE beyond T are
%   ignored; dim and numLag truncated toward zero):
%     xtp1      dim x T          state at t+1, one column per step.
%     xt        dim x T          state at t.
%     posMeanE  dimE x T         stacked latent mean, dimE = dim*numLag.
%     posCovE   dimE x dimE x T  second moment of the stacked latent vector,
%                                E[e*e'] = covariance + posMeanE(:,t)*posMeanE(:,t)'
%                                (or the covariance with 'Centered', true).
%     dim, numLag  scalars; numLag at least 1 (at numLag 1, Atilde = I and
%                  dimE = dim; the eight-input Tarvex call needs 2 or more).
%
%   Options (names in any case):
%     'Threads'   integer 0..1024, default 1 (0: one per core). The steps are
%                 cut into fixed blocks, each summed in ascending t and the
%                 block sums added in ascending order: the bits of M do not
%                 depend on the number of threads.
%     'Centered'  false (default): posCovE holds second moments E[e*e'].
%                 true: posCovE holds covariances around posMeanE, and
%                 posMeanE(:,t)*posMeanE(:,t)' is added to every page, which
%                 makes the second moment the objective needs.
%
%   Output: a struct with the fields
%     dim, numLag, T   double scalars (T: the number of steps summed)
%     skipped          double scalar: the steps left out of the sums (0 here;
%                      tarvex_moments_add adds them up; a struct without
%                      this field, made by an earlier version, reads as 0)
%     centered         logical: whether 'Centered' was true
%     xtp1_xtp1        dim x dim    sum over t of xtp1(:,t) * xtp1(:,t)'
%     xtp1_xt          dim x dim    sum of xtp1(:,t) * xt(:,t)'
%     xt_xt            dim x dim    sum of xt(:,t) * xt(:,t)'
%     xtp1_posMeanE    dim x dimE   sum of xtp1(:,t) * posMeanE(:,t)'
%     xt_posMeanE      dim x dimE   sum of xt(:,t) * posMeanE(:,t)'
%     posCovE          dimE x dimE  sum of posCovE(:,:,t) (plus the sum of
%                                   posMeanE(:,t) * posMeanE(:,t)' when centered)
%   Moments of consecutive chunks of steps add up to the moments of all of
%   them: see tarvex_moments_add.
%
%   Errors: those of Tarvex for the same inputs (Tarvex:nrhs, Tarvex:nlhs,
%   Tarvex:notRealDouble, Tarvex:badSize, Tarvex:badLag for numLag 0,
%   Tarvex:tooLarge, Tarvex:badShape, Tarvex:tooSmall,
%   Tarvex:outOfMemory, Tarvex:interrupted for Ctrl-C, Tarvex:internal), and
%   Tarvex:badOption for an unknown option, a name without a value, 'Threads'
%   not an integer in 0..1024 or 'Centered' not true or false.
%
%   Example:
%     M = tarvex_moments(xtp1, xt, posMeanE, posCovE, dim, numLag);
%     [A, info] = tarvex_fit(M, A0, Lambda);
%
%   See also TARVEX_MOMENTS_ADD, TARVEX_OBJECTIVE, TARVEX_FIT, TARVEX.

% varargout, so that more outputs than the function has reach the module,
% which ends the call in Tarvex:nlhs (declared outputs would end it in the
% host's own error before the module runs).
[varargout{1:max(1, nargout)}] = Tarvex('moments', varargin{:});
end

% Tests run by `test tarvex_moments` (Octave): more outputs than it has end in Tarvex:nlhs.
%!shared data, M
%! dim = 3; numLag = 2; T = 5; dimE = dim * numLag;
%! data = {reshape(cos(1:dim*T), dim, T), reshape(sin(1:dim*T), dim, T), ...
%!         reshape(sin(0.5 * (1:dimE*T)), dimE, T), repmat(eye(dimE), [1 1 T]), dim, numLag};
%! M = tarvex_moments(data{:});
%!error id=Tarvex:nlhs [M1, extra] = tarvex_moments(data{:});
