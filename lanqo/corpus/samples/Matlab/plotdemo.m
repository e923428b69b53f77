t = linspace(0, 2*pi, 200);
s = sin(t) + 0.1*randn(size(t));
figure;
plot(t, s, 'b.', t, smooth(s, 9), 'r-');
xlabel('t'); ylabel('signal');
legend('raw', 'smoothed');
disp(['max: ', num2str(max(s))]);
