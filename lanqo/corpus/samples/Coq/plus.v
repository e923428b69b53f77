Require Import Arith.

Fixpoint plus' (n m : nat) : nat :=
  match n with
  | O => m
  | S p => S (plus' p m)
  end.

Theorem plus'_O_r : forall n : nat, plus' n 0 = n.
Proof.
  intros n. induction n as [| p IH].
  - reflexivity.
  - simpl. rewrite IH. reflexivity.
Qed.

Lemma plus'_comm : forall n m, plus' n m = n + m.
Proof. induction n; simpl; auto. Qed.
