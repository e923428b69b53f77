(defun factorial (n)
  (loop for i from 1 to n
        for acc = 1 then (* acc i)
        finally (return acc)))

(format t "~a~%" (factorial 10))
