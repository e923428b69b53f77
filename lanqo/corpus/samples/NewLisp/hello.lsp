;; newLISP script
(define (greet name)
  (println "Hello, " name "!"))

(define (sum-list lst)
  (apply + lst))

(set 'names '("ann" "bob"))
(dolist (n names)
  (greet n))
(println (sum-list '(1 2 3 4)))
(context 'Counter)
(define (Counter:inc) (inc Counter:n))
(context MAIN)
(exit)
