'use strict';

// A tiny kanban board kept in the browser's local storage.

const STORAGE_KEY = 'board.v2';
const COLUMNS = ['todo', 'doing', 'done'];

class Card {
  constructor(title, column = 'todo', id = Card.nextId()) {
    this.id = id;
    this.title = title.trim();
    this.column = column;
    this.created = Date.now();
  }

  static nextId() {
    Card.counter = (Card.counter || 0) + 1;
    return `card-${Card.counter}-${Math.floor(Math.random() * 1e6)}`;
  }
}

class Board {
  constructor(storage) {
    this.storage = storage;
    this.cards = new Map();
    this.listeners = [];
    this.load();
  }

  load() {
    const raw = this.storage.getItem(STORAGE_KEY);
    if (!raw) return;
    try {
      for (const c of JSON.parse(raw)) {
        if (!COLUMNS.includes(c.column)) continue;
        this.cards.set(c.id, Object.assign(new Card(c.title, c.column, c.id), c));
      }
    } catch (err) {
      console.warn('board: ignoring unreadable saved state:', err.message);
    }
  }

  save() {
    this.storage.setItem(STORAGE_KEY, JSON.stringify([...this.cards.values()]));
    this.listeners.forEach((fn) => fn(this));
  }

  add(title) {
    if (!title || !title.trim()) throw new Error('a card needs a title');
    const card = new Card(title);
    this.cards.set(card.id, card);
    this.save();
    return card;
  }

  move(id, delta) {
    const card = this.cards.get(id);
    if (!card) return false;
    const index = COLUMNS.indexOf(card.column) + delta;
    if (index < 0 || index >= COLUMNS.length) return false;
    card.column = COLUMNS[index];
    this.save();
    return true;
  }

  remove(id) {
    const removed = this.cards.delete(id);
    if (removed) this.save();
    return removed;
  }

  column(name) {
    return [...this.cards.values()]
      .filter((c) => c.column === name)
      .sort((a, b) => a.created - b.created || (a.id < b.id ? -1 : 1));
  }

  onChange(fn) {
    this.listeners.push(fn);
    return () => {
      this.listeners = this.listeners.filter((f) => f !== fn);
    };
  }
}

function render(board, root) {
  root.innerHTML = '';
  for (const name of COLUMNS) {
    const section = document.createElement('section');
    section.className = `column column-${name}`;
    const heading = document.createElement('h2');
    heading.textContent = `${name} (${board.column(name).length})`;
    section.appendChild(heading);
    for (const card of board.column(name)) {
      const item = document.createElement('article');
      item.dataset.id = card.id;
      item.textContent = card.title;
      item.addEventListener('keydown', (e) => {
        if (e.key === 'ArrowRight' && board.move(card.id, +1)) e.preventDefault();
        if (e.key === 'ArrowLeft' && board.move(card.id, -1)) e.preventDefault();
        if (e.key === 'Delete') board.remove(card.id);
      });
      item.tabIndex = 0;
      section.appendChild(item);
    }
    root.appendChild(section);
  }
}

if (typeof module !== 'undefined') {
  module.exports = { Board, Card, COLUMNS };
} else {
  const board = new Board(window.localStorage);
  const root = document.getElementById('board');
  board.onChange(() => render(board, root));
  document.getElementById('new-card').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = e.target.elements.title;
    board.add(input.value);
    input.value = '';
  });
  render(board, root);
}
