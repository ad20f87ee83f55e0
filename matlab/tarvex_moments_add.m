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
if nargout < 2
    M = Tarvex('moments_add', varargin{:});
else
    [M, varargout{1:nargout - 1}] = Tarvex('moments_add', varargin{:});
end
end
