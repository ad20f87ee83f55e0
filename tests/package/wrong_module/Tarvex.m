function [gradA, f] = Tarvex(varargin)
% A wrong stand-in for the Tarvex module (zero gradients and objectives, an
% old version, no option checks): tarvex_selftest must report it.
if nargin == 1
    gradA = '0.9.0';
    return;
end
dim = varargin{6};
T = size(varargin{2}, 2);
gradA = zeros(dim, dim, T);
f = zeros(1, T);
end
