function [M, varargout] = tarvex_moments_add(varargin)
%TARVEX_MOMENTS_ADD  The moments of several chunks of steps, added into the moments of them all.
%   M = tarvex_moments_add(M1, M2, ...)
%
%   Each input is a struct made by tarvex_moments (or by tarvex_moments_add)
%   for one chunk of time steps; M is the struct tarvex_moments gives for all
%   of their steps together: T and skipped are the sums of the chunks' T and
%   skipped, each of the six sums the entry-by-entry sum of the chunks' sums
%   (added in the order of the inputs). The chunks must agree on dim, numLag
%   and 'Centered'.
%
%   So the data can be summed where they are: on several workers (parfor,
%   tarvex_chunked's cluster), on several machines, or chunk by chunk from
%   files that do not fit in memory. On one machine, tarvex_moments with
%   'Threads' is the faster way; chunks pay off across machines.
%
%   The streaming loop, one file of steps at a time:
%     M = [];
%     for k = 1:numel(files)
%         S = load(files{k});          % xtp1, xt, posMeanE, posCovE of some steps
%         Mk = tarvex_moments(S.xtp1, S.xt, S.posMeanE, S.posCovE, dim, numLag);
%         if isempty(M), M = Mk; else, M = tarvex_moments_add(M, Mk); end
%     end
%     [A, info] = tarvex_fit(M, A0, Lambda);
%
%   With parfor (MATLAB) or a cell of chunks:
%     parts = cell(1, K);
%     parfor k = 1:K
%         s = edges(k) + 1 : edges(k + 1);
%         parts{k} = tarvex_moments(xtp1(:, s), xt(:, s), posMeanE(:, s), ...
%                                   posCovE(:, :, s), dim, numLag);
%     end
%     M = tarvex_moments_add(parts{:});
%
%   Errors:
%     Tarvex:nrhs             fewer than 2 inputs.
%     Tarvex:nlhs             more than 1 output.
%     Tarvex:badMoments       an input is not a 1 x 1 struct with the fields
%                             and shapes tarvex_moments gives (the message
%                             names the input and the field).
%     Tarvex:momentsMismatch  the inputs differ in dim, numLag or centered.
%     Tarvex:tooLarge         T adding up beyond the largest double, more than
%                             2^53 skipped steps in all, or not enough memory.
%
%   See also TARVEX_MOMENTS, TARVEX_OBJECTIVE, TARVEX_FIT, TARVEX_CHUNKED.

% Declared outputs cost Octave less per call than varargout alone; more
% outputs than the function has still reach the module, which ends the call
% in Tarvex:nlhs.
if nargout < 2
    M = Tarvex('moments_add', varargin{:});
else
    [M, varargout{1:nargout - 1}] = Tarvex('moments_add', varargin{:});
end
end

% Tests run by `test tarvex_moments_add` (Octave): more outputs than it has end in Tarvex:nlhs.
%!shared data, M
%! dim = 3; numLag = 2; T = 5; dimE = dim * numLag;
%! data = {reshape(cos(1:dim*T), dim, T), reshape(sin(1:dim*T), dim, T), ...
%!         reshape(sin(0.5 * (1:dimE*T)), dimE, T), repmat(eye(dimE), [1 1 T]), dim, numLag};
%! M = tarvex_moments(data{:});
%!assert (getfield (tarvex_moments_add (M, M), 'T'), 10)
%!error id=Tarvex:nlhs [M2, extra] = tarvex_moments_add(M, M);
