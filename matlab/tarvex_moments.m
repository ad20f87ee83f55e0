function [M, varargout] = tarvex_moments(varargin)
%TARVEX_MOMENTS  The sums over the time steps through which the summed objective depends on the data.
%   M = tarvex_moments(xtp1, xt, posMeanE, posCovE, dim, numLag)
%   M = tarvex_moments(..., 'Threads', N, 'Centered', C, 'StepWeights', w, 'SkipNonFinite', S)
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
%     xtp1      dim x T          state at t+1, one column per step:
%                                xtp1(:,t) must be the state after xt(:,t).
%     xt        dim x T          state at t.
%   For states x (dim x T+1), pass xtp1 = x(:, 2:T+1) and xt = x(:, 1:T).
%   Passing x(:, 1:T+1) as xtp1 with x(:, 1:T) as xt is silently misaligned:
%   the extra column is ignored, and every xtp1(:,t) is then xt(:,t) itself.
%     posMeanE  dimE x T         stacked latent mean, dimE = dim*numLag.
%     posCovE   dimE x dimE x T  second moment of the stacked latent vector,
%                                E[e*e'] = covariance + posMeanE(:,t)*posMeanE(:,t)'
%                                (or the covariance with 'Centered', true).
%     dim, numLag  scalars; numLag at least 1 (at numLag 1, Atilde = I and
%                  dimE = dim; the eight-input Tarvex call needs 2 or more).
%
%   Options (names in any case):
%     'Threads'        integer 0..1024, default 1 (0: one per core). The
%                      steps are cut into fixed blocks, each summed in
%                      ascending t and the block sums added in ascending
%                      order: the bits of M do not depend on the number of
%                      threads (nor on the processor's instruction set).
%     'Centered'       false (default): posCovE holds second moments
%                      E[e*e']. true: posCovE holds covariances around
%                      posMeanE, and posMeanE(:,t)*posMeanE(:,t)' is added
%                      to every page, which makes the second moment the
%                      objective needs.
%     'StepWeights'    w, 1 x T, finite and at least 0 (default: every step
%                      once). Step t's terms are scaled by w(t), and M.T is
%                      sum(w). A weight of 0 leaves the step out entirely:
%                      its values are not read, so NaN there is harmless (a
%                      missing sample, a boundary between trials).
%     'SkipNonFinite'  false (default) or true: a step whose xtp1 or xt
%                      column, posMeanE column or posCovE page holds a NaN
%                      or an Inf is left out of the sums and counted in
%                      M.skipped (steps of weight 0 are neither read nor
%                      counted). Without it such a step makes the sums NaN
%                      or Inf.
%   Trials of different lengths: make the moments of each trial and add them
%   with tarvex_moments_add (its help shows the loop), or join their steps
%   and give the step across each boundary the weight 0.
%
%   Warnings (once per call, with the count of the steps):
%     Tarvex:notSecondMoment  steps whose posCovE diagonal is below
%                      posMeanE.^2 beyond rounding (posMeanE(p,t)^2 -
%                      posCovE(p,p,t) > 1e-8 * max(posMeanE(p,t)^2,
%                      |posCovE(p,p,t)|)): no second moment can be, so
%                      posCovE probably holds covariances; give
%                      'Centered', true.
%     Tarvex:negativeVariance  with 'Centered', true: steps with a negative
%                      diagonal entry of posCovE, which no covariance has.
%   Valid moments never warn.
%
%   Output: a struct with the fields
%     dim, numLag, T   double scalars (T: the number of steps summed, or
%                      with 'StepWeights' the sum of the weights)
%     skipped          double scalar: the steps 'SkipNonFinite' left out
%                      (tarvex_moments_add adds them up; a struct without
%                      this field, made by an earlier version, reads as 0)
%     centered         logical: whether 'Centered' was true
%     xtp1_xtp1        dim x dim    sum over t of xtp1(:,t) * xtp1(:,t)'
%                                   (each term times w(t) with 'StepWeights')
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
%   not an integer in 0..1024, 'Centered' or 'SkipNonFinite' not true or
%   false, or 'StepWeights' not a 1 x T real double row of finite values of
%   at least 0.
%
%   Example:
%     randn('state', 5);
%     dim = 2; numLag = 2; T = 300; dimE = dim * numLag;
%     x = cumsum(0.1 * randn(dim, T + 1), 2);
%     posMeanE = 0.1 * randn(dimE, T);
%     posCov = repmat(0.01 * eye(dimE), [1 1 T]);           % covariances
%     M = tarvex_moments(x(:, 2:T + 1), x(:, 1:T), posMeanE, posCov, dim, numLag, 'Centered', true);
%     [A, info] = tarvex_fit(M, 0.5 * eye(dim), eye(dim));
%     % Step 100 is missing (NaN): weight 0 leaves it out, or SkipNonFinite does.
%     x(:, 101) = NaN;
%     w = ones(1, T); w([100 101]) = 0;
%     Mw = tarvex_moments(x(:, 2:T + 1), x(:, 1:T), posMeanE, posCov, dim, numLag, 'Centered', true, ...
%                         'StepWeights', w);
%     Ms = tarvex_moments(x(:, 2:T + 1), x(:, 1:T), posMeanE, posCov, dim, numLag, 'Centered', true, ...
%                         'SkipNonFinite', true);      % Ms.skipped is 2
%
%   See also TARVEX_MOMENTS_ADD, TARVEX_OBJECTIVE, TARVEX_FIT, TARVEX.

% Declared outputs cost Octave less per call than varargout alone; more
% outputs than the function has still reach the module, which ends the call
% in Tarvex:nlhs.
if nargout < 2
    M = Tarvex('moments', varargin{:});
else
    [M, varargout{1:nargout - 1}] = Tarvex('moments', varargin{:});
end
end

% Tests run by `test tarvex_moments` (Octave): more outputs than it has end in Tarvex:nlhs.
%!shared data, M
%! dim = 3; numLag = 2; T = 5; dimE = dim * numLag;
%! data = {reshape(cos(1:dim*T), dim, T), reshape(sin(1:dim*T), dim, T), ...
%!         reshape(sin(0.5 * (1:dimE*T)), dimE, T), repmat(eye(dimE), [1 1 T]), dim, numLag};
%! M = tarvex_moments(data{:});
%!error id=Tarvex:nlhs [M1, extra] = tarvex_moments(data{:});
