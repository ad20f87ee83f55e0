function G = tarvex_test_gradient(A, W, xtp1, xt, mu, C, numLag)
%TARVEX_TEST_GRADIENT  Complex-step derivative of f_t with respect to each A(i,j).
%   f_t is a polynomial in A, so imag(f(A + i*h*E_ij)) / h is its derivative
%   to rounding (no cancellation), for real W, xtp1, xt, mu and C.
h = 1e-30;
G = zeros(size(A));
for j = 1:size(A, 2)
    for i = 1:size(A, 1)
        Ah = complex(A);
        Ah(i, j) = complex(A(i, j), h);
        G(i, j) = imag(tarvex_test_objective(Ah, W, xtp1, xt, mu, C, numLag)) / h;
    end
end
end
