program heat
  implicit none
  integer, parameter :: n = 50, steps = 100
  real(kind=8) :: u(n), unew(n), alpha
  integer :: i, t

  alpha = 0.25d0
  u = 0.0d0
  u(n/2) = 1.0d0
  do t = 1, steps
    do i = 2, n - 1
      unew(i) = u(i) + alpha * (u(i-1) - 2.0d0*u(i) + u(i+1))
    end do
    u(2:n-1) = unew(2:n-1)
  end do
  write(*, '(A, F10.6)') 'centre: ', u(n/2)
end program heat
