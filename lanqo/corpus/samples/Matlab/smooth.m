function y = smooth(x, n)
%SMOOTH Moving average of a vector.
%   Y = SMOOTH(X, N) averages over windows of N samples.
if nargin < 2
    n = 5;
end
y = zeros(size(x));
for k = 1:numel(x)
    lo = max(1, k - floor(n/2));
    hi = min(numel(x), k + floor(n/2));
    y(k) = mean(x(lo:hi));
end
end
