export interface Todo {
  id: number;
  title: string;
  done: boolean;
}

type Listener = (todos: readonly Todo[]) => void;

export class TodoStore {
  private todos: Todo[] = [];
  private listeners: Listener[] = [];
  private nextId = 1;

  add(title: string): Todo {
    const todo: Todo = { id: this.nextId++, title, done: false };
    this.todos = [...this.todos, todo];
    this.notify();
    return todo;
  }

  toggle(id: number): void {
    this.todos = this.todos.map((t) => (t.id === id ? { ...t, done: !t.done } : t));
    this.notify();
  }

  subscribe(listener: Listener): () => void {
    this.listeners.push(listener);
    return () => {
      this.listeners = this.listeners.filter((l) => l !== listener);
    };
  }

  private notify(): void {
    for (const l of this.listeners) l(this.todos);
  }
}
