! tovrane from Fortran through its C API (iso_c_binding): the six integrals
! at one triple over lossy ground by the point path at the recommended
! settings, then, given a fill table file written by the Python package
! (FillTable.save), the same triple and one outside the table's box looked
! up in it.  Values are printed with 17 significant digits (they read back
! as the same doubles).
!
!   fill_lookup [TABLE.npz]
program fill_lookup
  use, intrinsic :: iso_c_binding
  implicit none

  interface
    integer(c_int) function tovrane_six_batch(k_p, k_m_re, k_m_im, n, rho, z, zp, settings, &
        n_threads, progress, user, out) bind(C, name="tovrane_six_batch")
      import :: c_int, c_int64_t, c_double, c_double_complex, c_ptr, c_funptr
      real(c_double), value :: k_p, k_m_re, k_m_im
      integer(c_int64_t), value :: n
      real(c_double), intent(in) :: rho(*), z(*), zp(*)
      type(c_ptr), value :: settings
      integer(c_int), value :: n_threads
      type(c_funptr), value :: progress
      type(c_ptr), value :: user
      complex(c_double_complex), intent(out) :: out(*)
    end function

    integer(c_int) function tovrane_table_load(path, n_threads, table) &
        bind(C, name="tovrane_table_load")
      import :: c_int, c_char, c_ptr
      character(kind=c_char), intent(in) :: path(*)
      integer(c_int), value :: n_threads
      type(c_ptr), intent(out) :: table
    end function

    integer(c_int) function tovrane_table_eval(table, n, rho, z, zp, n_threads, out, &
        n_reference) bind(C, name="tovrane_table_eval")
      import :: c_int, c_int64_t, c_double, c_double_complex, c_ptr
      type(c_ptr), value :: table
      integer(c_int64_t), value :: n
      real(c_double), intent(in) :: rho(*), z(*), zp(*)
      integer(c_int), value :: n_threads
      complex(c_double_complex), intent(out) :: out(*)
      integer(c_int64_t), intent(out) :: n_reference
    end function

    subroutine tovrane_table_free(table) bind(C, name="tovrane_table_free")
      import :: c_ptr
      type(c_ptr), value :: table
    end subroutine

    type(c_ptr) function tovrane_last_error() bind(C, name="tovrane_last_error")
      import :: c_ptr
    end function
  end interface

  ! Lossy ground under air, e^{+i omega t}: k_m = sqrt(10 - 5i) k_p.
  real(c_double), parameter :: k_p = 1.0_c_double
  complex(c_double_complex), parameter :: k_m = (3.254254130173222_c_double, -0.7682251907803299_c_double)
  real(c_double) :: rho(2) = [0.5_c_double, 2.0_c_double]
  real(c_double) :: z(2) = [0.3_c_double, 0.1_c_double]
  real(c_double) :: zp(2) = [-0.2_c_double, -0.1_c_double]
  complex(c_double_complex) :: point(6), looked_up(6, 2)
  character(len=4096) :: path
  type(c_ptr) :: table
  integer(c_int64_t) :: n_reference
  integer :: rc

  rc = tovrane_six_batch(k_p, real(k_m, c_double), aimag(k_m), 1_c_int64_t, rho, z, zp, &
                         c_null_ptr, 0_c_int, c_null_funptr, c_null_ptr, point)
  if (rc /= 0) call fail(rc)
  write (*, '(a, 12es25.16e3)') 'point ', point

  if (command_argument_count() < 1) stop
  call get_command_argument(1, path)
  rc = tovrane_table_load(trim(path) // c_null_char, 0_c_int, table)
  if (rc /= 0) call fail(rc)
  rc = tovrane_table_eval(table, 2_c_int64_t, rho, z, zp, 0_c_int, looked_up, n_reference)
  call tovrane_table_free(table)
  if (rc /= 0) call fail(rc)
  write (*, '(a, 12es25.16e3)') 'table ', looked_up(:, 1)
  write (*, '(a, 12es25.16e3)') 'outside ', looked_up(:, 2)
  write (*, '(a, i0)') 'reference ', n_reference

contains

  ! Prints the library's message for the calling thread and stops.
  subroutine fail(code)
    integer, intent(in) :: code
    character(kind=c_char), pointer :: text(:)
    integer :: n
    call c_f_pointer(tovrane_last_error(), text, [4096])
    n = 0
    do while (n < 4096)
      if (text(n + 1) == c_null_char) exit
      n = n + 1
    end do
    write (*, '(a, i0, a, 4096a)') 'error ', code, ': ', text(1:n)
    stop 1
  end subroutine
end program
