function W = tarvex_test_inv_lambda(Lambda)
%TARVEX_TEST_INV_LAMBDA  The module's invLambda: Lambda with each diagonal
%   entry replaced by its reciprocal, off-diagonal entries as given.
W = Lambda;
n = size(Lambda, 1);
W(1:n + 1:end) = 1 ./ diag(Lambda);
end
