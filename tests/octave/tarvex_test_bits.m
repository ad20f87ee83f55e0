function same = tarvex_test_bits(a, b)
%TARVEX_TEST_BITS  True when a and b are double arrays of the same size whose
%   elements have the same IEEE-754 bits (NaN payloads and signed zeros too).
same = isa(a, 'double') && isa(b, 'double') && isequal(size(a), size(b)) && ...
       isequal(typecast(a(:), 'uint64'), typecast(b(:), 'uint64'));
end
