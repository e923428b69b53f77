;;;; A simple FIFO queue.
(defpackage :queue
  (:use :common-lisp)
  (:export #:make-queue #:enqueue #:dequeue #:queue-empty-p))

(in-package :queue)

(defstruct (queue (:constructor %make-queue))
  (head nil)
  (tail nil))

(defun make-queue () (%make-queue))

(defun enqueue (q item)
  (let ((cell (list item)))
    (if (queue-head q)
        (setf (cdr (queue-tail q)) cell)
        (setf (queue-head q) cell))
    (setf (queue-tail q) cell))
  item)

(defun dequeue (q)
  (let ((item (car (queue-head q))))
    (setf (queue-head q) (cdr (queue-head q)))
    item))

(defun queue-empty-p (q) (null (queue-head q)))

(defmacro with-queue ((var) &body body)
  `(let ((,var (make-queue))) ,@body))
